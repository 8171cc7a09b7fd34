unit IOCP;

{ The library's eight exports and five callback types, for Delphi and for Free Pascal in Delphi
  mode. winapi is __stdcall on Windows and the C convention elsewhere, as the library's own
  HX_IOCP_CALL (older Delphi versions, before XE2, spell it stdcall). The library is IOCP.dll on
  Windows and libIOCP.so on Linux, where Free Pascal links it as -lIOCP. Compiled with
  IOCP_TESTKIT defined (fpc -dIOCP_TESTKIT), the unit binds the test kit instead (IOCPtest.dll,
  libIOCPtest.so): a host's tests build the host's own code that way, with the unit IOCPTest of
  the test kit's examples. }

{$IFDEF FPC}{$MODE DELPHI}{$ENDIF}

interface

const
{$IFDEF IOCP_TESTKIT}
{$IFDEF MSWINDOWS}
  IOCPLibrary = 'IOCPtest.dll';
{$ELSE}
  IOCPLibrary = 'IOCPtest';
{$ENDIF}
{$ELSE}
{$IFDEF MSWINDOWS}
  IOCPLibrary = 'IOCP.dll';
{$ELSE}
  IOCPLibrary = 'IOCP';
{$ENDIF}
{$ENDIF}

type
  TSocket = NativeUInt;   { SOCKET: unsigned and pointer-sized on every build }

  TLogCallback = procedure(Text: PAnsiChar; Len: Integer); winapi;
  TConnectCallback = procedure(S: TSocket; Addr: PAnsiChar; Port: Cardinal); winapi;
  TRecvCallback = procedure(S: TSocket; Data: PAnsiChar; Len: Cardinal); winapi;
  TSendCallback = procedure(S: TSocket; Len: Cardinal); winapi;
  TDisconnectCallback = procedure(S: TSocket; Addr: PAnsiChar; Port: Cardinal); winapi;

function HX_IOCP_SETCAllBACK(Log: TLogCallback; OnConnect: TConnectCallback;
  OnRecv: TRecvCallback; OnSend: TSendCallback;
  OnDisconnect: TDisconnectCallback): Integer; winapi; external IOCPLibrary;
function HX_IOCP_STARTUP(Port, Workers: Integer; SurvivalMs: Cardinal): Integer; winapi;
  external IOCPLibrary;
function HX_IOCP_SHUTDOWN: Integer; winapi; external IOCPLibrary;
function HX_IOCP_SEND(S: TSocket; Data: PAnsiChar; Len: Integer): Integer; winapi;
  external IOCPLibrary;
function HX_IOCP_SEND2ALL(Data: PAnsiChar; Len: Integer): Integer; winapi; external IOCPLibrary;
function HX_IOCP_DISCONNECT(S: TSocket; All: Integer): Integer; winapi; external IOCPLibrary;
function HX_IOCP_GETCLIENTCOUNT(var Count: Integer): Integer; winapi; external IOCPLibrary;
function HX_IOCP_GETLAST(var S: TSocket): Integer; winapi; external IOCPLibrary;

implementation

end.
