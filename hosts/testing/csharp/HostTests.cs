// A host's own tests, written against the test kit as a host's author would write them: the host
// under test (SessionHost) counts its sessions, closes them when the library releases a client,
// and counts the sends that the library reports failed. The kit's clock makes a client idle and
// the kit fails a send, so each test takes a fraction of a second.
//
//   mcs -define:IOCP_TESTKIT -out:HostTests.exe Iocp.cs IocpTest.cs HostTests.cs
//   mono HostTests.exe      (exits 0 when every test passed, 1 with a line for each failure)
using System;
using System.Diagnostics;
using System.Net;
using System.Net.Sockets;
using System.Runtime.InteropServices;
using System.Threading;

// The host under test. Its callbacks run on the server's threads.
class SessionHost
{
    public const uint SurvivalMs = 60000;
    readonly object changed = new object();
    int opened, closed, failedSends, logsEnded;  // guarded by `changed`
    UIntPtr newest;  // the socket of the session opened last; guarded by `changed`

    // Kept alive for as long as the library may call them.
    readonly Iocp.LogCallback onLog;
    readonly Iocp.ConnectCallback onConnect;
    readonly Iocp.DisconnectCallback onDisconnect;

    public SessionHost()
    {
        onLog = (text, len) => Change(() => {
            if (text == IntPtr.Zero)
                ++logsEnded;
            else if (Marshal.PtrToStringAnsi(text, len).StartsWith("Error at WSASend.", StringComparison.Ordinal))
                ++failedSends;
        });
        onConnect = (s, addr, port) => Change(() => { newest = s; ++opened; });
        onDisconnect = (s, addr, port) => Change(() => ++closed);
    }

    public int Opened { get { lock (changed) return opened; } }
    public int Closed { get { lock (changed) return closed; } }
    public int FailedSends { get { lock (changed) return failedSends; } }
    public UIntPtr Newest { get { lock (changed) return newest; } }

    public int Start(int port)
    {
        Iocp.HX_IOCP_SETCAllBACK(onLog, onConnect, null, null, onDisconnect);
        return Iocp.HX_IOCP_STARTUP(port, 2, SurvivalMs);
    }

    public bool Stop()
    {
        int ended;
        lock (changed) ended = logsEnded;
        Iocp.HX_IOCP_SHUTDOWN();
        return WaitUntil(() => logsEnded > ended, 5000);
    }

    void Change(Action change)
    {
        lock (changed) {
            change();
            Monitor.PulseAll(changed);
        }
    }

    // Waits until `condition` holds, at most `ms` milliseconds; true when it did.
    public bool WaitUntil(Func<bool> condition, int ms)
    {
        var clock = Stopwatch.StartNew();
        lock (changed) {
            while (!condition()) {
                int left = ms - (int)clock.ElapsedMilliseconds;
                if (left <= 0) return false;
                Monitor.Wait(changed, left);
            }
            return true;
        }
    }
}

static class HostTests
{
    static int failures;

    static void Check(bool condition, string what)
    {
        if (condition) return;
        Console.Error.WriteLine("failed: " + what);
        ++failures;
    }

    static int FreePort()
    {
        var probe = new TcpListener(IPAddress.Loopback, 0);
        probe.Start();
        int port = ((IPEndPoint)probe.LocalEndpoint).Port;
        probe.Stop();
        return port;
    }

    // A server of a fresh SessionHost on a free port, its clock frozen first (a client's
    // silence counts from the clock at its admission), and one client admitted.
    static SessionHost Start(out TcpClient client)
    {
        var host = new SessionHost();
        IocpTest.HX_IOCPTEST_FREEZECLOCK(1000);
        int port = FreePort();
        Check(host.Start(port) == 0, "the server starts");
        client = new TcpClient();
        client.Connect(IPAddress.Loopback, port);
        Check(host.WaitUntil(() => host.Opened == 1, 2000), "the client's session opens");
        return host;
    }

    static void Stop(SessionHost host, TcpClient client)
    {
        client.Close();
        Check(host.Stop(), "the server stops");
        IocpTest.HX_IOCPTEST_RESET();
    }

    // A silent client stays for the survival time and leaves the moment it has passed.
    static void IdleClientIsDropped()
    {
        TcpClient client;
        SessionHost host = Start(out client);
        Check(IocpTest.HX_IOCPTEST_ADVANCECLOCK(SessionHost.SurvivalMs) == 0, "the clock moves");
        Check(!host.WaitUntil(() => host.Closed == 1, 100), "silent for the survival time, it stays");
        IocpTest.HX_IOCPTEST_ADVANCECLOCK(1);
        Check(host.WaitUntil(() => host.Closed == 1, 1000), "a millisecond later, its session closes");
        Stop(host, client);
    }

    // A send that fails closes the host's session, and the host has counted the failure.
    static void FailedSendClosesTheSession()
    {
        TcpClient client;
        SessionHost host = Start(out client);
        Check(IocpTest.HX_IOCPTEST_FAIL(IocpTest.Send, 10054, 1) == 0, "the send is armed to fail");
        byte[] hello = { (byte)'h', (byte)'i' };
        Iocp.HX_IOCP_SEND(host.Newest, hello, hello.Length);
        Check(host.WaitUntil(() => host.Closed == 1, 1000), "the session closes");
        Check(host.FailedSends == 1, "the host counted one failed send");
        Stop(host, client);
    }

    static int Main()
    {
        Check(IocpTest.HX_IOCPTEST_GETVERSION() >= IocpTest.Version, "the kit's version");
        IdleClientIsDropped();
        FailedSendClosesTheSession();
        if (failures != 0) return 1;
        Console.WriteLine("HostTests: every test passed");
        return 0;
    }
}
