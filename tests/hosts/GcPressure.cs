// Runs EchoHost while a thread collects garbage without pause: a callback delegate that the
// library still holds and the runtime has collected then fails the host's run within moments.
// Each collection is followed by a millisecond's pause: Mono's collections without pause deadlock
// the runtime against another thread's first use of the console, a culture and the like (a bad
// command line's exit hung in most runs), while hundreds a second still reach every callback.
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
                Thread.Sleep(1);
            }
        });
        collector.IsBackground = true;
        collector.Start();
        int status = EchoHost.Main(args);
        Console.WriteLine("garbage collections: {0}", Volatile.Read(ref collections));
        return status;
    }
}
