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

    // The codes that the library returns and logs, each with its name and words: the table of
    // include/IOCPErrors.h, row by row (tests/scripts/error_tables.py holds the two equal).
    static readonly object[,] Errors =
    {
        { -8, "HX_IOCP_E_STARTING", "the server is still starting" },
        { -7, "HX_IOCP_E_EMPTY", "nothing to send" },
        { -6, "HX_IOCP_E_STOPPING", "the server is still shutting down" },
        { -5, "HX_IOCP_E_BUSY", "the client's previous send is still in flight" },
        { -4, "HX_IOCP_E_OVERFLOW", "longer than 1024 bytes" },
        { -3, "HX_IOCP_E_SOCKET", "no client with that socket" },
        { -2, "HX_IOCP_E_NOCLIENT", "no client is registered for the socket" },
        { -1, "HX_IOCP_E_PORT", "the port is outside 1024..65535" },
        { 4, "ERROR_TOO_MANY_OPEN_FILES", "too many open files" },
        { 5, "ERROR_ACCESS_DENIED", "access denied" },
        { 6, "ERROR_INVALID_HANDLE", "invalid handle" },
        { 8, "ERROR_NOT_ENOUGH_MEMORY", "not enough memory" },
        { 64, "ERROR_NETNAME_DELETED", "the connection was reset" },
        { 87, "ERROR_INVALID_PARAMETER", "invalid parameter" },
        { 121, "ERROR_SEM_TIMEOUT", "timed out" },
        { 1236, "ERROR_CONNECTION_ABORTED", "the connection was aborted" },
        { 10004, "WSAEINTR", "interrupted call" },
        { 10009, "WSAEBADF", "bad file descriptor" },
        { 10013, "WSAEACCES", "permission denied" },
        { 10014, "WSAEFAULT", "bad address" },
        { 10022, "WSAEINVAL", "invalid argument" },
        { 10024, "WSAEMFILE", "too many open sockets" },
        { 10035, "WSAEWOULDBLOCK", "resource temporarily unavailable" },
        { 10036, "WSAEINPROGRESS", "operation now in progress" },
        { 10037, "WSAEALREADY", "operation already in progress" },
        { 10038, "WSAENOTSOCK", "not a socket" },
        { 10039, "WSAEDESTADDRREQ", "destination address required" },
        { 10040, "WSAEMSGSIZE", "message too long" },
        { 10041, "WSAEPROTOTYPE", "wrong protocol type for socket" },
        { 10042, "WSAENOPROTOOPT", "bad protocol option" },
        { 10043, "WSAEPROTONOSUPPORT", "protocol not supported" },
        { 10044, "WSAESOCKTNOSUPPORT", "socket type not supported" },
        { 10045, "WSAEOPNOTSUPP", "operation not supported" },
        { 10046, "WSAEPFNOSUPPORT", "protocol family not supported" },
        { 10047, "WSAEAFNOSUPPORT", "address family not supported" },
        { 10048, "WSAEADDRINUSE", "address already in use" },
        { 10049, "WSAEADDRNOTAVAIL", "cannot assign requested address" },
        { 10050, "WSAENETDOWN", "network is down" },
        { 10051, "WSAENETUNREACH", "network is unreachable" },
        { 10052, "WSAENETRESET", "network dropped connection on reset" },
        { 10053, "WSAECONNABORTED", "software caused connection abort" },
        { 10054, "WSAECONNRESET", "connection reset by peer" },
        { 10055, "WSAENOBUFS", "no buffer space available" },
        { 10056, "WSAEISCONN", "socket is already connected" },
        { 10057, "WSAENOTCONN", "socket is not connected" },
        { 10058, "WSAESHUTDOWN", "cannot send after socket shutdown" },
        { 10060, "WSAETIMEDOUT", "connection timed out" },
        { 10061, "WSAECONNREFUSED", "connection refused" },
        { 10062, "WSAELOOP", "too many levels of symbolic links" },
        { 10063, "WSAENAMETOOLONG", "name too long" },
        { 10064, "WSAEHOSTDOWN", "host is down" },
        { 10065, "WSAEHOSTUNREACH", "no route to host" },
        { 10091, "WSASYSNOTREADY", "the network subsystem is not ready" },
        { 10092, "WSAVERNOTSUPPORTED", "Winsock version not supported" },
        { 10093, "WSANOTINITIALISED", "Winsock is not initialised" },
    };

    // A code in words: "address already in use (WSAEADDRINUSE, 10048)"; one not in the table,
    // "error N".
    public static string Describe(int code)
    {
        for (int i = 0; i < Errors.GetLength(0); ++i)
            if ((int)Errors[i, 0] == code)
                return string.Format("{0} ({1}, {2})", Errors[i, 2], Errors[i, 1], code);
        return "error " + code;
    }
}
