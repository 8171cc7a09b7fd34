program EchoHost;

{ EchoHost: sends every received block back, prints the log and a line per connect and
  disconnect.

    EchoHost [PORT]      (1024 to 65535, default 5000)

  --help, or a port that is no number in that range, prints the usage line and exits 2.
  A line on standard input, or its end, stops the server; the program then waits for the
  end-of-log call and exits 0. A start that fails, or a callback that failed, exits 1. }

{$IFDEF FPC}{$MODE DELPHI}{$ENDIF}
{$IFDEF MSWINDOWS}{$APPTYPE CONSOLE}{$ENDIF}

uses
  {$IFDEF UNIX}cthreads,{$ENDIF} { Free Pascal on Linux: thread support, before any other unit }
  SysUtils, SyncObjs, IOCP;

var
  Console: TCriticalSection;  { one line at a time on standard output; guards Failures }
  Ended: TEvent;              { set by the end-of-log call }
  Failures: Integer = 0;      { callbacks that raised: no exception may leave a callback }

procedure Print(const Line: AnsiString);
begin
  Console.Enter;
  try
    WriteLn(Line);
    Flush(Output);
  finally
    Console.Leave;
  end;
end;

procedure Fail(E: Exception);
begin
  Console.Enter;
  try
    Inc(Failures);
    WriteLn(ErrOutput, 'EchoHost: a callback failed: ', E.Message);
  finally
    Console.Leave;
  end;
end;

{ The peer port arrives in network byte order read as a number. }
function HostPort(NetworkPort: Cardinal): Word;
begin
{$IFDEF ENDIAN_BIG}
  Result := Word(NetworkPort);
{$ELSE}
  Result := Swap(Word(NetworkPort));
{$ENDIF}
end;

procedure PrintPeer(const What: AnsiString; S: TSocket; Addr: PAnsiChar; Port: Cardinal);
begin
  Print(Format('%s %u %s:%u', [What, UInt64(S), AnsiString(Addr), HostPort(Port)]));
end;

{ Any server thread, several at once, or the program's own during the start. }
procedure OnLog(Text: PAnsiChar; Len: Integer); winapi;
var
  Line: AnsiString;
begin
  try
    if Text = nil then  { the end-of-log call }
    begin
      Ended.SetEvent;
      Exit;
    end;
    SetString(Line, Text, Len);
    Print(Line);
  except
    on E: Exception do Fail(E);
  end;
end;

procedure OnConnect(S: TSocket; Addr: PAnsiChar; Port: Cardinal); winapi;
begin
  try
    PrintPeer('connect', S, Addr, Port);
  except
    on E: Exception do Fail(E);
  end;
end;

procedure OnDisconnect(S: TSocket; Addr: PAnsiChar; Port: Cardinal); winapi;
begin
  try
    PrintPeer('disconnect', S, Addr, Port);
  except
    on E: Exception do Fail(E);
  end;
end;

{ A worker thread, the client lock held: the send copies the block before it returns. }
procedure OnRecv(S: TSocket; Data: PAnsiChar; Len: Cardinal); winapi;
begin
  try
    HX_IOCP_SEND(S, Data, Integer(Len));
  except
    on E: Exception do Fail(E);
  end;
end;

{ The port to serve: 5000 without an argument; 0 for --help, for more than one argument and for
  an argument that is not a whole number from 1024 to 65535. }
function ParsePort: Integer;
begin
  if ParamCount = 0 then
    Result := 5000
  else
  begin
    Result := StrToIntDef(ParamStr(1), 0);
    if (ParamCount > 1) or (Result < 1024) or (Result > 65535) then Result := 0;
  end;
end;

var
  Port, Rc: Integer;
begin
  Port := ParsePort;
  if Port = 0 then
  begin
    WriteLn(ErrOutput, 'usage: EchoHost [PORT]   (PORT 1024 to 65535, default 5000)');
    Halt(2);
  end;
  IsMultiThread := True;  { the library's threads call into this program }
  Console := TCriticalSection.Create;
  Ended := TEvent.Create(nil, True, False, '');
  HX_IOCP_SETCAllBACK(OnLog, OnConnect, OnRecv, nil, OnDisconnect);
  Rc := HX_IOCP_STARTUP(Port, 2, 60000);
  if Rc <> 0 then
  begin
    WriteLn(ErrOutput, 'EchoHost: the server did not start (', Rc, ')');
    Halt(1);
  end;
  ReadLn;  { a line, or the end of the input, stops the server }
  HX_IOCP_SHUTDOWN;
  if Ended.WaitFor(30000) <> wrSignaled then
  begin
    WriteLn(ErrOutput, 'EchoHost: no end-of-log call within 30 s');
    Halt(1);
  end;
  if Failures > 0 then
  begin
    WriteLn(ErrOutput, 'EchoHost: ', Failures, ' callbacks failed');
    Halt(1);
  end;
end.
