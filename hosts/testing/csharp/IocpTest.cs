// The test kit's set for hosts (IOCPtest.h), for .NET and Mono: compile it with Iocp.cs and the
// symbol IOCP_TESTKIT, so that the host's own calls of Iocp reach the kit too. Only a host's
// tests use it; never ship the kit.
using System.Runtime.InteropServices;

static class IocpTest
{
    public const int Version = 1;

    // The calls that Fail makes fail.
    public const int Associate = 2;  // associating an admitted client's socket with the port
    public const int Accept = 6;     // accepting a connection: the peer is dropped unadmitted
    public const int Alloc = 8;      // allocating the record of a client being admitted
    public const int Recv = 9;       // posting a client's receive
    public const int Send = 10;      // posting a send

    // Result codes besides 0.
    public const int ECall = -101;
    public const int ECount = -102;
    public const int ENotFrozen = -103;

    // A move of the frozen clock is seen within this many milliseconds.
    public const int ClockStepMs = 10;

    [DllImport(Iocp.Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
    public static extern int HX_IOCPTEST_GETVERSION();
    [DllImport(Iocp.Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
    public static extern int HX_IOCPTEST_FREEZECLOCK(uint ticks);
    [DllImport(Iocp.Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
    public static extern int HX_IOCPTEST_ADVANCECLOCK(uint milliseconds);
    [DllImport(Iocp.Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
    public static extern int HX_IOCPTEST_RELEASECLOCK();
    [DllImport(Iocp.Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
    public static extern int HX_IOCPTEST_FAIL(int call, uint code, int count);
    [DllImport(Iocp.Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
    public static extern int HX_IOCPTEST_LIMITWAITINGSENDS(uint bytes);
    [DllImport(Iocp.Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
    public static extern int HX_IOCPTEST_RESET();
}
