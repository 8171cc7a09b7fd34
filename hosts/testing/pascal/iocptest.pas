unit IOCPTest;

{ The test kit's set for hosts (IOCPtest.h), for Delphi and Free Pascal in Delphi mode. Use it
  with the unit IOCP compiled with IOCP_TESTKIT defined, so that the host's own calls reach the
  kit too. Only a host's tests use it; never ship the kit. }

{$IFDEF FPC}{$MODE DELPHI}{$ENDIF}

interface

uses IOCP;

const
  HX_IOCPTEST_VERSION = 1;
  { The calls that HX_IOCPTEST_FAIL makes fail. }
  HX_IOCPTEST_ASSOCIATE = 2;  { associating an admitted client's socket with the port }
  HX_IOCPTEST_ACCEPT = 6;     { accepting a connection: the peer is dropped unadmitted }
  HX_IOCPTEST_ALLOC = 8;      { allocating the record of a client being admitted }
  HX_IOCPTEST_RECV = 9;       { posting a client's receive }
  HX_IOCPTEST_SEND = 10;      { posting a send }
  { Result codes besides 0. }
  HX_IOCPTEST_E_CALL = -101;
  HX_IOCPTEST_E_COUNT = -102;
  HX_IOCPTEST_E_NOTFROZEN = -103;
  { A move of the frozen clock is seen within this many milliseconds. }
  HX_IOCPTEST_CLOCK_STEP_MS = 10;

function HX_IOCPTEST_GETVERSION: Integer; winapi; external IOCPLibrary;
function HX_IOCPTEST_FREEZECLOCK(Ticks: Cardinal): Integer; winapi; external IOCPLibrary;
function HX_IOCPTEST_ADVANCECLOCK(Milliseconds: Cardinal): Integer; winapi; external IOCPLibrary;
function HX_IOCPTEST_RELEASECLOCK: Integer; winapi; external IOCPLibrary;
function HX_IOCPTEST_FAIL(Call: Integer; Code: Cardinal; Count: Integer): Integer; winapi;
  external IOCPLibrary;
function HX_IOCPTEST_LIMITWAITINGSENDS(Bytes: Cardinal): Integer; winapi; external IOCPLibrary;
function HX_IOCPTEST_RESET: Integer; winapi; external IOCPLibrary;

implementation

end.
