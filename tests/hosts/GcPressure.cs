// Runs EchoHost while a thread collects garbage without pause: a callback delegate that the
// library still holds and the runtime has collected then fails the host's run within moments.
using System;
using System.Threading;

static class GcPressure
{
    static int collections;

    static int Main(string[] args)
    {
        var collector = new Thread(() =>
        {
            while (true)
            {
                GC.Collect();
                GC.WaitForPendingFinalizers();
                Interlocked.Increment(ref collections);
            }
        });
        collector.IsBackground = true;
        collector.Start();
        int status = EchoHost.Main(args);
        Console.WriteLine("garbage collections: {0}", Volatile.Read(ref collections));
        return status;
    }
}
