program HostTests;

{ A host's own tests, written against the test kit as a host's author would write them: the host
  under test counts its sessions, closes them when the library releases a client, and counts the
  sends that the library reports failed. The kit's clock makes a client idle and the kit fails a
  send, so each test takes a fraction of a second.

    fpc -Mdelphi -dIOCP_TESTKIT -Fu<the IOCP unit's folder> hosttests.dpr
    HostTests      (exits 0 when every test passed, 1 with a line for each failure) }

{$IFDEF FPC}{$MODE DELPHI}{$ENDIF}
{$IFDEF MSWINDOWS}{$APPTYPE CONSOLE}{$ENDIF}

uses
  {$IFDEF UNIX}cthreads,{$ENDIF} { Free Pascal on Linux: thread support, before any other unit }
  SysUtils, SyncObjs, Sockets, IOCP, IOCPTest;

const
  SurvivalMs = 60000;

{ ---- The host under test: its callbacks run on the server's threads -------------------------- }
var
  Lock: TCriticalSection;  { guards the counts below }
  Changed: TEvent;         { set at every change of them }
  Opened, Closed, FailedSends, LogsEnded: Integer;
  Newest: TSocket;         { the socket of the session opened last; guarded by Lock too }

procedure HostLog(Text: PAnsiChar; Len: Integer); winapi;
const
  SendFailed = 'Error at WSASend.';
begin
  Lock.Enter;
  if Text = nil then
    Inc(LogsEnded)
  else if (Len >= Length(SendFailed)) and (StrLComp(Text, SendFailed, Length(SendFailed)) = 0) then
    Inc(FailedSends);
  Changed.SetEvent;
  Lock.Leave;
end;

procedure HostConnect(S: TSocket; Addr: PAnsiChar; Port: Cardinal); winapi;
begin
  Lock.Enter;
  Newest := S;
  Inc(Opened);
  Changed.SetEvent;
  Lock.Leave;
end;

procedure HostDisconnect(S: TSocket; Addr: PAnsiChar; Port: Cardinal); winapi;
begin
  Lock.Enter;
  Inc(Closed);
  Changed.SetEvent;
  Lock.Leave;
end;

{ ---- The fixture ----------------------------------------------------------------------------- }
var
  Failures: Integer = 0;

procedure Check(Condition: Boolean; const What: string);
begin
  if Condition then Exit;
  WriteLn(ErrOutput, 'failed: ', What);
  Inc(Failures);
end;

{ The value of one of the host's counts now. }
function ValueOf(var Count: Integer): Integer;
begin
  Lock.Enter;
  Result := Count;
  Lock.Leave;
end;

{ Waits until Count reaches Wanted, at most Ms milliseconds; True when it did. }
function WaitFor(var Count: Integer; Wanted: Integer; Ms: Cardinal): Boolean;
var
  Deadline, Now: QWord;
begin
  Deadline := GetTickCount64 + Ms;
  repeat
    Lock.Enter;
    Result := Count >= Wanted;
    if not Result then Changed.ResetEvent;  { a change after this sets it again }
    Lock.Leave;
    Now := GetTickCount64;
    if Result or (Now >= Deadline) then Exit;
    Changed.WaitFor(Cardinal(Deadline - Now));
  until False;
end;

function Loopback(Port: Word): TInetSockAddr;
begin
  FillChar(Result, SizeOf(Result), 0);
  Result.sin_family := AF_INET;
  Result.sin_port := htons(Port);
  Result.sin_addr := StrToNetAddr('127.0.0.1');
end;

{ A port that nothing listens on now. }
function FreePort: Word;
var
  S: TSocket;
  Addr: TInetSockAddr;
  Len: TSockLen;
begin
  S := fpSocket(AF_INET, SOCK_STREAM, 0);
  Addr := Loopback(0);
  fpBind(S, @Addr, SizeOf(Addr));
  Len := SizeOf(Addr);
  fpGetSockName(S, @Addr, @Len);
  CloseSocket(S);
  Result := ntohs(Addr.sin_port);
end;

{ The server started on a free port, its clock frozen first (a client's silence counts from the
  clock at its admission), and one client admitted. Returns the client's socket. }
function Start: TSocket;
var
  Port: Word;
  Addr: TInetSockAddr;
  Wanted: Integer;
begin
  HX_IOCPTEST_FREEZECLOCK(1000);
  HX_IOCP_SETCAllBACK(HostLog, HostConnect, nil, nil, HostDisconnect);
  Port := FreePort;
  Check(HX_IOCP_STARTUP(Port, 2, SurvivalMs) = 0, 'the server starts');
  Wanted := ValueOf(Opened) + 1;
  Result := fpSocket(AF_INET, SOCK_STREAM, 0);
  Addr := Loopback(Port);
  Check(fpConnect(Result, @Addr, SizeOf(Addr)) = 0, 'the client connects');
  Check(WaitFor(Opened, Wanted, 2000), 'the client''s session opens');
end;

procedure Stop(Client: TSocket);
var
  Wanted: Integer;
begin
  CloseSocket(Client);
  Wanted := ValueOf(LogsEnded) + 1;
  HX_IOCP_SHUTDOWN;
  Check(WaitFor(LogsEnded, Wanted, 5000), 'the server stops');
  HX_IOCPTEST_RESET;
end;

{ ---- The tests ------------------------------------------------------------------------------- }

{ A silent client stays for the survival time and leaves the moment it has passed. }
procedure IdleClientIsDropped;
var
  Client: TSocket;
  Wanted: Integer;
begin
  Client := Start;
  Wanted := ValueOf(Closed) + 1;
  Check(HX_IOCPTEST_ADVANCECLOCK(SurvivalMs) = 0, 'the clock moves');
  Check(not WaitFor(Closed, Wanted, 100), 'silent for the survival time, it stays');
  HX_IOCPTEST_ADVANCECLOCK(1);
  Check(WaitFor(Closed, Wanted, 1000), 'a millisecond later, its session closes');
  Stop(Client);
end;

{ A send that fails closes the host's session, and the host has counted the failure. }
procedure FailedSendClosesTheSession;
var
  Client: TSocket;
  Session: TSocket;
  Wanted, Failed: Integer;
begin
  Client := Start;
  Lock.Enter;
  Wanted := Closed + 1;
  Failed := FailedSends;
  Session := Newest;  { the library's socket of the client's session }
  Lock.Leave;
  Check(HX_IOCPTEST_FAIL(HX_IOCPTEST_SEND, 10054, 1) = 0, 'the send is armed to fail');
  HX_IOCP_SEND(Session, 'hi', 2);
  Check(WaitFor(Closed, Wanted, 1000), 'the session closes');
  Check(ValueOf(FailedSends) = Failed + 1, 'the host counted one failed send');
  Stop(Client);
end;

begin
  Lock := TCriticalSection.Create;
  Changed := TEvent.Create(nil, True, False, '');
  Check(HX_IOCPTEST_GETVERSION >= HX_IOCPTEST_VERSION, 'the kit''s version');
  IdleClientIsDropped;
  FailedSendClosesTheSession;
  if Failures <> 0 then Halt(1);
  WriteLn('HostTests: every test passed');
end.
