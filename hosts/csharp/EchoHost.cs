// EchoHost: sends every received block back, prints the log and a line per connect and
// disconnect. C# 7 (Mono's mcs takes up to 7.2; any .NET compiler takes it).
//
//   EchoHost.exe [--port N]      (1024 to 65535, default 5000; --port=N, EchoHost.exe N as well)
//
// --help prints the usage to standard output and exits 0; any other argument, or a port that is
// no number in that range, prints it to standard error and exits 2. A line on standard input,
// its end, Ctrl-C, or on Linux SIGINT or SIGTERM stops the server; the main thread then asks for
// the stop, waits for the end-of-log call and exits 0. A start that fails says why and exits 1,
// as does a callback that failed.
using System;
using System.Globalization;
using System.Net;
using System.Runtime.InteropServices;
using System.Threading;

// The requests to stop: a line on standard input or its end, Ctrl-C, and on Linux SIGINT and
// SIGTERM. Each sets one event, which the main thread awaits.
static class StopRequests
{
    static readonly ManualResetEventSlim requested = new ManualResetEventSlim(false);

    // Mono's helper library: its handler only counts the signal and writes to a pipe, and the
    // wait polls that pipe on a thread of ours, so that no managed code runs in a handler.
    const string Helper = "MonoPosixHelper";
    const int SIGINT = 2, SIGTERM = 15;

    delegate int ShuttingDown();
    static readonly ShuttingDown notShuttingDown = () => 0;  // held: the wait calls it

    [DllImport(Helper)]
    static extern IntPtr Mono_Unix_UnixSignal_install(int signum);
    [DllImport(Helper)]
    static extern int Mono_Unix_UnixSignal_WaitAny(IntPtr[] infos, int count, int timeout,
                                                   ShuttingDown shuttingDown);

    // Before the start: a signal that comes from then on is a stop request. Without Mono's
    // helper (Windows, or .NET on Linux) Ctrl-C and SIGINT come as the console's cancel event.
    public static void Watch()
    {
        if (Environment.OSVersion.Platform != PlatformID.Unix || !WatchSignals())
            Console.CancelKeyPress += (sender, e) => { e.Cancel = true; requested.Set(); };
    }

    // SIGINT and SIGTERM through Mono's helper; false where it is missing.
    static bool WatchSignals()
    {
        IntPtr[] infos;
        try
        {
            infos = new[] { Mono_Unix_UnixSignal_install(SIGINT),
                            Mono_Unix_UnixSignal_install(SIGTERM) };
        }
        catch (DllNotFoundException) { return false; }
        catch (EntryPointNotFoundException) { return false; }
        Background(() =>
        {
            int r;
            do r = Mono_Unix_UnixSignal_WaitAny(infos, infos.Length, -1, notShuttingDown);
            while (r < 0 || r >= infos.Length);
            requested.Set();
        });
        return true;
    }

    // Main thread, once the server runs: until a request. Standard input is read on a thread of
    // its own.
    public static void Await()
    {
        Background(() => { Console.ReadLine(); requested.Set(); });
        requested.Wait();
    }

    static void Background(ThreadStart body)
    {
        var thread = new Thread(body);
        thread.IsBackground = true;
        thread.Start();
    }
}

sealed class EchoHost
{
    // The host of this process, held in a static field: its delegates must outlive every call
    // the library may make, and the library keeps only their raw function pointers.
    static EchoHost current;

    // Callbacks that threw; counted, since no exception may leave a callback into the library.
    static int failures;

    // The callbacks handed to the library, bound to this object. A delegate created in the call
    // to HX_IOCP_SETCAllBACK instead would be garbage once the call returns; after its
    // collection the next callback crashes, or runs without its object.
    readonly Iocp.LogCallback log;
    readonly Iocp.ConnectCallback connect;
    readonly Iocp.RecvCallback recv;
    readonly Iocp.DisconnectCallback disconnect;

    readonly object console = new object();   // one line at a time on standard output
    readonly ManualResetEventSlim ended = new ManualResetEventSlim(false);
    long blocks;                              // echoed blocks

    EchoHost()
    {
        log = OnLog;
        connect = OnConnect;
        recv = OnRecv;
        disconnect = OnDisconnect;
    }

    // Any server thread, several at once, or the host's own during the start.
    void OnLog(IntPtr text, int len)
    {
        try
        {
            if (text == IntPtr.Zero) { ended.Set(); return; }   // the end-of-log call
            Print(Marshal.PtrToStringAnsi(text, len));
        }
        catch (Exception e) { Fail(e); }
    }

    void OnConnect(UIntPtr s, IntPtr addr, uint port)
    {
        try { PrintPeer("connect", s, addr, port); }
        catch (Exception e) { Fail(e); }
    }

    void OnDisconnect(UIntPtr s, IntPtr addr, uint port)
    {
        try { PrintPeer("disconnect", s, addr, port); }
        catch (Exception e) { Fail(e); }
    }

    // A worker thread, the client lock held. The data is valid only during the call: copy it.
    void OnRecv(UIntPtr s, IntPtr data, uint len)
    {
        try
        {
            var copy = new byte[len];
            Marshal.Copy(data, copy, 0, (int)len);
            Iocp.HX_IOCP_SEND(s, copy, copy.Length);
            Interlocked.Increment(ref blocks);
        }
        catch (Exception e) { Fail(e); }
    }

    void Print(string line)
    {
        lock (console) Console.WriteLine(line);
    }

    // The peer port arrives in network byte order read as a number.
    void PrintPeer(string what, UIntPtr s, IntPtr addr, uint port)
    {
        ushort hostPort = (ushort)IPAddress.NetworkToHostOrder((short)port);
        Print(string.Format("{0} {1} {2}:{3}", what, s, Marshal.PtrToStringAnsi(addr), hostPort));
    }

    static void Fail(Exception e)
    {
        Interlocked.Increment(ref failures);
        try { Console.Error.WriteLine("EchoHost: a callback failed: " + e); }
        catch { }
    }

    // Installs the callbacks and starts the server; false (and why) when the start failed.
    bool Start(int port)
    {
        Iocp.HX_IOCP_SETCAllBACK(log, connect, recv, null, disconnect);
        int rc = Iocp.HX_IOCP_STARTUP(port, 2, 60000);
        if (rc == 0) return true;
        Console.Error.WriteLine("EchoHost: the server did not start: " + Iocp.Describe(rc));
        return false;
    }

    // Stops the server and waits for the end-of-log call; false when it does not come.
    bool Stop()
    {
        Iocp.HX_IOCP_SHUTDOWN();
        if (ended.Wait(TimeSpan.FromSeconds(30))) return true;
        Console.Error.WriteLine("EchoHost: no end-of-log call within 30 s");
        return false;
    }

    const string Usage =
        "usage: EchoHost.exe [--port N]\n" +
        "  --port N  TCP port, 1024..65535 (default 5000); --port=N and N alone are taken too\n" +
        "  --help    print this and exit\n" +
        "Sends every received block back. A line on standard input, its end, Ctrl-C or SIGTERM\n" +
        "stops the server.";

    // The port that `text` names: a whole number from 1024 to 65535, else 0.
    static int PortNumber(string text)
    {
        int port;
        if (!int.TryParse(text, NumberStyles.None, CultureInfo.InvariantCulture, out port)) return 0;
        return port >= 1024 && port <= 65535 ? port : 0;
    }

    // Reads --port N, --port=N, a port alone, or --help. Returns 1 with `port` set to serve (5000 when none
    // is given), 0 for --help, and -1 with `bad` naming the argument for one that is bad or a
    // second port.
    static int ParseArguments(string[] args, out int port, out string bad)
    {
        port = 5000;
        bad = null;
        bool given = false;
        for (int i = 0; i < args.Length; ++i)
        {
            string value = args[i];
            bad = value;
            if (value == "--help" || value == "-h") return 0;
            if (value == "--port")
            {
                if (i + 1 == args.Length) return -1;
                value = bad = args[++i];
            }
            else if (value.StartsWith("--port=", StringComparison.Ordinal))
            {
                value = value.Substring("--port=".Length);
            }
            port = PortNumber(value);
            if (port == 0 || given) return -1;
            given = true;
        }
        return 1;
    }

    internal static int Main(string[] args)
    {
        int port;
        string bad;
        switch (ParseArguments(args, out port, out bad))
        {
            case 0:
                Console.WriteLine(Usage);
                return 0;
            case -1:
                Console.Error.WriteLine("EchoHost: bad argument: " + bad);
                Console.Error.WriteLine(Usage);
                return 2;
        }
        current = new EchoHost();
        StopRequests.Watch();
        if (!current.Start(port)) return 1;
        StopRequests.Await();
        if (!current.Stop()) return 1;
        current.Print(string.Format("echoed {0} blocks", Interlocked.Read(ref current.blocks)));
        if (Volatile.Read(ref failures) == 0) return 0;
        Console.Error.WriteLine("EchoHost: {0} callbacks failed", failures);
        return 1;
    }
}
