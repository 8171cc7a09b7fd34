// The library's eight exports and five callback types, for .NET and Mono (P/Invoke).
//
// CallingConvention.Winapi is __stdcall on Windows and the C convention elsewhere: the same
// declarations fit the Windows DLL and the Linux library. The library's name is given without
// its extension: .NET on Windows loads IOCP.dll, Mono on Linux libIOCP.so.
//
// SOCKET is pointer-sized and unsigned on every build: UIntPtr. Texts are 8-bit.
//
// Compiled with the symbol IOCP_TESTKIT (mcs -define:IOCP_TESTKIT), the same declarations bind
// the test kit instead (IOCPtest.dll, libIOCPtest.so): a host's tests build the host's own code
// that way, with IocpTest.cs of the test kit's examples.
using System;
using System.Runtime.InteropServices;

static class Iocp
{
#if IOCP_TESTKIT
    public const string Library = "IOCPtest";
#else
    public const string Library = "IOCP";
#endif

    [UnmanagedFunctionPointer(CallingConvention.Winapi)]
    public delegate void LogCallback(IntPtr text, int len);
    [UnmanagedFunctionPointer(CallingConvention.Winapi)]
    public delegate void ConnectCallback(UIntPtr s, IntPtr addr, uint port);
    [UnmanagedFunctionPointer(CallingConvention.Winapi)]
    public delegate void RecvCallback(UIntPtr s, IntPtr data, uint len);
    [UnmanagedFunctionPointer(CallingConvention.Winapi)]
    public delegate void SendCallback(UIntPtr s, uint len);
    [UnmanagedFunctionPointer(CallingConvention.Winapi)]
    public delegate void DisconnectCallback(UIntPtr s, IntPtr addr, uint port);

    [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
    public static extern int HX_IOCP_SETCAllBACK(LogCallback log, ConnectCallback onConnect,
        RecvCallback onRecv, SendCallback onSend, DisconnectCallback onDisconnect);
    [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
    public static extern int HX_IOCP_STARTUP(int port, int workers, uint survivalMs);
    [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
    public static extern int HX_IOCP_SHUTDOWN();
    [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
    public static extern int HX_IOCP_SEND(UIntPtr s, byte[] data, int len);
    [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
    public static extern int HX_IOCP_SEND2ALL(byte[] data, int len);
    [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
    public static extern int HX_IOCP_DISCONNECT(UIntPtr s, int all);
    [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
    public static extern int HX_IOCP_GETCLIENTCOUNT(out int count);
    [DllImport(Library, CallingConvention = CallingConvention.Winapi, ExactSpelling = true)]
    public static extern int HX_IOCP_GETLAST(out UIntPtr socket);
}
