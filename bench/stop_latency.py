#!/usr/bin/env python3
"""Stop latency: the time from HX_IOCP_SHUTDOWN to the end-of-log call, for a server with idle
workers and no clients, as the median (and range) of repeated runs of one library.

    bench/stop_latency.py [--workers 16] [--runs 20] LIBRARY...

Each library is measured in a process of its own, one after the other.
"""
import argparse
import os
import socket
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "bindings", "python"))
import iocp  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Run:
    def __init__(self, path):
        self.lib = iocp.Library(path)
        self.ended = threading.Event()
        self.log = iocp.LogCallback(self.on_log)
        self.lib.set_callbacks(self.log, iocp.ConnectCallback(), iocp.RecvCallback(),
                               iocp.SendCallback(), iocp.DisconnectCallback())

    def on_log(self, text, length):
        if not text:
            self.ended.set()

    def once(self, workers):
        self.ended.clear()
        if self.lib.startup(free_port(), workers, iocp.MIN_SURVIVAL_TIME) != 0:
            raise RuntimeError("start failed")
        time.sleep(0.2)  # every worker waits on the port
        start = time.perf_counter()
        self.lib.shutdown()
        if not self.ended.wait(30):
            raise RuntimeError("no end-of-log call within 30 s")
        return (time.perf_counter() - start) * 1000.0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--workers", type=int, default=16)
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("libraries", nargs="+")
    args = ap.parse_args()
    # One process per library: a module is loaded once, under its own path.
    if len(args.libraries) > 1:
        import subprocess
        for lib in args.libraries:
            subprocess.run([sys.executable, __file__, "--workers", str(args.workers),
                            "--runs", str(args.runs), lib], check=True)
        return
    run = Run(args.libraries[0])
    times = [run.once(args.workers) for _ in range(args.runs)]
    print(f"{args.libraries[0]}: {args.workers} workers, {args.runs} stops: median "
          f"{statistics.median(times):.2f} ms (min {min(times):.2f}, max {max(times):.2f})")


if __name__ == "__main__":
    main()
