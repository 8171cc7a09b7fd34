program EchoHost;

{ EchoHost: sends every received block back, prints the log and a line per connect and
  disconnect.

    EchoHost [--port N]      (1024 to 65535, default 5000; --port=N, EchoHost N as well)

  --help prints the usage to standard output and exits 0; any other argument, or a port that is
  no number in that range, prints it to standard error and exits 2. A line on standard input,
  its end, SIGINT or SIGTERM (Ctrl-C or Ctrl-Break on Windows) stops the server; the main thread
  then asks for the stop, waits for the end-of-log call and exits 0. A start that fails says why
  and exits 1, as does a callback that failed. }

{$IFDEF FPC}{$MODE DELPHI}{$ENDIF}
{$IFDEF MSWINDOWS}{$APPTYPE CONSOLE}{$ENDIF}

uses
  {$IFDEF UNIX}cthreads, BaseUnix, Unix,{$ENDIF} { cthreads: thread support, before any other unit }
  {$IFDEF MSWINDOWS}Windows, Classes,{$ENDIF}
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


{ ---- The stop request: a line on standard input, its end, or a stop signal ---- }
{$IFDEF UNIX}
var
  StopPipe: TFilDes;  { the handler writes a byte; the main thread's select sees it }

{ Async-signal-safe: one write to the pipe, nothing else. }
procedure OnStopSignal(Sig: cint); cdecl;
const
  Byte: AnsiChar = 's';
begin
  fpWrite(StopPipe[1], Byte, 1);
end;

procedure WatchStopRequests;
var
  Action: SigActionRec;
begin
  fpPipe(StopPipe);
  FillChar(Action, SizeOf(Action), 0);
  Action.sa_handler := SigActionHandler(@OnStopSignal);
  fpSigAction(SIGINT, @Action, nil);
  fpSigAction(SIGTERM, @Action, nil);
end;

{ Main thread: until a stop signal, a line on standard input, its end or its failure. }
procedure AwaitStopRequest;
var
  Ready: TFDSet;
  Buf: array[0..255] of AnsiChar;
  N, Rc: TsSize;
begin
  repeat
    fpFD_ZERO(Ready);
    fpFD_SET(0, Ready);
    fpFD_SET(StopPipe[0], Ready);
    Rc := fpSelect(StopPipe[0] + 1, @Ready, nil, nil, nil);
    if Rc < 0 then
    begin
      if fpGetErrno = ESysEINTR then Continue;  { the handler ran; its byte is in the pipe }
      Exit;
    end;
    if fpFD_ISSET(StopPipe[0], Ready) = 1 then Exit;
    N := fpRead(0, Buf, SizeOf(Buf));
    if (N <= 0) or (IndexByte(Buf, N, Ord(#10)) >= 0) then Exit;
  until False;
end;
{$ENDIF}
{$IFDEF MSWINDOWS}
var
  StopRequested: TEvent;

{ The console's own thread. }
function OnConsoleSignal(CtrlType: DWORD): BOOL; stdcall;
begin
  Result := (CtrlType = CTRL_C_EVENT) or (CtrlType = CTRL_BREAK_EVENT);
  if Result then StopRequested.SetEvent;
end;

type
  TStopLineReader = class(TThread)
  protected
    procedure Execute; override;
  end;

procedure TStopLineReader.Execute;
begin
  ReadLn;
  StopRequested.SetEvent;
end;

procedure WatchStopRequests;
begin
  StopRequested := TEvent.Create(nil, True, False, '');
  SetConsoleCtrlHandler(@OnConsoleSignal, True);
end;

procedure AwaitStopRequest;
begin
  TStopLineReader.Create(False).FreeOnTerminate := True;
  StopRequested.WaitFor(INFINITE);
end;
{$ENDIF}

const
  Usage = 'usage: EchoHost [--port N]' + sLineBreak +
    '  --port N  TCP port, 1024..65535 (default 5000); --port=N and N alone are taken too' +
    sLineBreak +
    '  --help    print this and exit' + sLineBreak +
    'Sends every received block back. A line on standard input, its end, Ctrl-C or SIGTERM' +
    sLineBreak + 'stops the server.';

{ The port that Text names: a whole number from 1024 to 65535, else 0. }
function PortNumber(const Text: string): Integer;
var
  I: Integer;
begin
  Result := 0;
  if (Length(Text) = 0) or (Length(Text) > 5) then Exit;
  for I := 1 to Length(Text) do
    if (Text[I] < '0') or (Text[I] > '9') then Exit;
  Result := StrToInt(Text);
  if (Result < 1024) or (Result > 65535) then Result := 0;
end;

{ Reads --port N, --port=N, a port alone, or --help. Returns 1 with Port set to serve (5000 when none is
  given), 0 for --help, and -1 with Bad naming the argument for one that is bad or a second
  port. }
function ParseArguments(out Port: Integer; out Bad: string): Integer;
var
  I: Integer;
  Given: Boolean;
  Value: string;
begin
  Port := 5000;
  Bad := '';
  Given := False;
  I := 1;
  while I <= ParamCount do
  begin
    Value := ParamStr(I);
    Bad := Value;
    if (Value = '--help') or (Value = '-h') then Exit(0);
    if Value = '--port' then
    begin
      if I = ParamCount then Exit(-1);
      Inc(I);
      Value := ParamStr(I);
      Bad := Value;
    end
    else if Copy(Value, 1, 7) = '--port=' then
      Value := Copy(Value, 8, MaxInt);
    Port := PortNumber(Value);
    if (Port = 0) or Given then Exit(-1);
    Given := True;
    Inc(I);
  end;
  Result := 1;
end;

var
  Port, Rc: Integer;
  Bad: string;
begin
  case ParseArguments(Port, Bad) of
    0:
      begin
        WriteLn(Usage);
        Halt(0);
      end;
    -1:
      begin
        WriteLn(ErrOutput, 'EchoHost: bad argument: ', Bad);
        WriteLn(ErrOutput, Usage);
        Halt(2);
      end;
  end;
  IsMultiThread := True;  { the library's threads call into this program }
  Console := TCriticalSection.Create;
  Ended := TEvent.Create(nil, True, False, '');
  WatchStopRequests;
  HX_IOCP_SETCAllBACK(OnLog, OnConnect, OnRecv, nil, OnDisconnect);
  Rc := HX_IOCP_STARTUP(Port, 2, 60000);
  if Rc <> 0 then
  begin
    WriteLn(ErrOutput, 'EchoHost: the server did not start: ', DescribeCode(Rc));
    Halt(1);
  end;
  AwaitStopRequest;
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
