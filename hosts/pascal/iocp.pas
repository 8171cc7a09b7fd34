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

{ A code that the library returned or logged, in words: 'address already in use (WSAEADDRINUSE,
  10048)'; one that it does not name, 'error N'. }
function DescribeCode(Code: Integer): AnsiString;

implementation

uses
  SysUtils;

type
  TErrorRow = record
    Code: Integer;
    Name, Words: AnsiString;
  end;

const
  { The table of include/IOCPErrors.h, row by row (tests/scripts/error_tables.py holds the two
    equal). }
  Errors: array[0..54] of TErrorRow = (
    (Code: -8; Name: 'HX_IOCP_E_STARTING'; Words: 'the server is still starting'),
    (Code: -7; Name: 'HX_IOCP_E_EMPTY'; Words: 'nothing to send'),
    (Code: -6; Name: 'HX_IOCP_E_STOPPING'; Words: 'the server is still shutting down'),
    (Code: -5; Name: 'HX_IOCP_E_BUSY'; Words: 'the client''s previous send is still in flight'),
    (Code: -4; Name: 'HX_IOCP_E_OVERFLOW'; Words: 'longer than 1024 bytes'),
    (Code: -3; Name: 'HX_IOCP_E_SOCKET'; Words: 'no client with that socket'),
    (Code: -2; Name: 'HX_IOCP_E_NOCLIENT'; Words: 'no client is registered for the socket'),
    (Code: -1; Name: 'HX_IOCP_E_PORT'; Words: 'the port is outside 1024..65535'),
    (Code: 4; Name: 'ERROR_TOO_MANY_OPEN_FILES'; Words: 'too many open files'),
    (Code: 5; Name: 'ERROR_ACCESS_DENIED'; Words: 'access denied'),
    (Code: 6; Name: 'ERROR_INVALID_HANDLE'; Words: 'invalid handle'),
    (Code: 8; Name: 'ERROR_NOT_ENOUGH_MEMORY'; Words: 'not enough memory'),
    (Code: 64; Name: 'ERROR_NETNAME_DELETED'; Words: 'the connection was reset'),
    (Code: 87; Name: 'ERROR_INVALID_PARAMETER'; Words: 'invalid parameter'),
    (Code: 121; Name: 'ERROR_SEM_TIMEOUT'; Words: 'timed out'),
    (Code: 1236; Name: 'ERROR_CONNECTION_ABORTED'; Words: 'the connection was aborted'),
    (Code: 10004; Name: 'WSAEINTR'; Words: 'interrupted call'),
    (Code: 10009; Name: 'WSAEBADF'; Words: 'bad file descriptor'),
    (Code: 10013; Name: 'WSAEACCES'; Words: 'permission denied'),
    (Code: 10014; Name: 'WSAEFAULT'; Words: 'bad address'),
    (Code: 10022; Name: 'WSAEINVAL'; Words: 'invalid argument'),
    (Code: 10024; Name: 'WSAEMFILE'; Words: 'too many open sockets'),
    (Code: 10035; Name: 'WSAEWOULDBLOCK'; Words: 'resource temporarily unavailable'),
    (Code: 10036; Name: 'WSAEINPROGRESS'; Words: 'operation now in progress'),
    (Code: 10037; Name: 'WSAEALREADY'; Words: 'operation already in progress'),
    (Code: 10038; Name: 'WSAENOTSOCK'; Words: 'not a socket'),
    (Code: 10039; Name: 'WSAEDESTADDRREQ'; Words: 'destination address required'),
    (Code: 10040; Name: 'WSAEMSGSIZE'; Words: 'message too long'),
    (Code: 10041; Name: 'WSAEPROTOTYPE'; Words: 'wrong protocol type for socket'),
    (Code: 10042; Name: 'WSAENOPROTOOPT'; Words: 'bad protocol option'),
    (Code: 10043; Name: 'WSAEPROTONOSUPPORT'; Words: 'protocol not supported'),
    (Code: 10044; Name: 'WSAESOCKTNOSUPPORT'; Words: 'socket type not supported'),
    (Code: 10045; Name: 'WSAEOPNOTSUPP'; Words: 'operation not supported'),
    (Code: 10046; Name: 'WSAEPFNOSUPPORT'; Words: 'protocol family not supported'),
    (Code: 10047; Name: 'WSAEAFNOSUPPORT'; Words: 'address family not supported'),
    (Code: 10048; Name: 'WSAEADDRINUSE'; Words: 'address already in use'),
    (Code: 10049; Name: 'WSAEADDRNOTAVAIL'; Words: 'cannot assign requested address'),
    (Code: 10050; Name: 'WSAENETDOWN'; Words: 'network is down'),
    (Code: 10051; Name: 'WSAENETUNREACH'; Words: 'network is unreachable'),
    (Code: 10052; Name: 'WSAENETRESET'; Words: 'network dropped connection on reset'),
    (Code: 10053; Name: 'WSAECONNABORTED'; Words: 'software caused connection abort'),
    (Code: 10054; Name: 'WSAECONNRESET'; Words: 'connection reset by peer'),
    (Code: 10055; Name: 'WSAENOBUFS'; Words: 'no buffer space available'),
    (Code: 10056; Name: 'WSAEISCONN'; Words: 'socket is already connected'),
    (Code: 10057; Name: 'WSAENOTCONN'; Words: 'socket is not connected'),
    (Code: 10058; Name: 'WSAESHUTDOWN'; Words: 'cannot send after socket shutdown'),
    (Code: 10060; Name: 'WSAETIMEDOUT'; Words: 'connection timed out'),
    (Code: 10061; Name: 'WSAECONNREFUSED'; Words: 'connection refused'),
    (Code: 10062; Name: 'WSAELOOP'; Words: 'too many levels of symbolic links'),
    (Code: 10063; Name: 'WSAENAMETOOLONG'; Words: 'name too long'),
    (Code: 10064; Name: 'WSAEHOSTDOWN'; Words: 'host is down'),
    (Code: 10065; Name: 'WSAEHOSTUNREACH'; Words: 'no route to host'),
    (Code: 10091; Name: 'WSASYSNOTREADY'; Words: 'the network subsystem is not ready'),
    (Code: 10092; Name: 'WSAVERNOTSUPPORTED'; Words: 'Winsock version not supported'),
    (Code: 10093; Name: 'WSANOTINITIALISED'; Words: 'Winsock is not initialised')
  );

function DescribeCode(Code: Integer): AnsiString;
var
  I: Integer;
begin
  for I := Low(Errors) to High(Errors) do
    if Errors[I].Code = Code then
      Exit(Format('%s (%s, %d)', [Errors[I].Words, Errors[I].Name, Code]));
  Result := Format('error %d', [Code]);
end;

end.
