#!/usr/bin/env python3
"""A Python host that floods the job list: memory, stop time and echoes with send_all in a loop.

send-all-flood.py [--clients N] [--seconds S] [--after S] [--payload B] [--cap-mib M] [--json]
                  LIBRARY...

Loads LIBRARY (the shipped module) through the ctypes binding in this process and echoes every
block it receives. N clients (200), in a process of their own, each write a 16-byte ping every
20 ms and read whatever comes. One host thread calls send_all with B bytes (100) in a loop for
S seconds (20), as fast as it can; then the host waits --after seconds (2) and stops. The host's
resident memory (VmRSS) is sampled every 50 ms.

It prints the send_all calls made, the receives the host handled (echo count) during the flood,
the peak memory during the flood and after it, the memory a second after the end-of-log call
and again after malloc_trim (what glibc keeps of the freed memory until a trim),
the stop time (HX_IOCP_SHUTDOWN to the end-of-log call) and the log lines "Error at queueJob"
(their count and the first). The flood stops early when the memory passes --cap-mib (4096), so
that a library without a bound does not take the machine. Each library runs in a process of its
own, one after the other.

A benchmark, not a test: the figures depend on the machine and on what else runs on it.
"""
import argparse
import ctypes
import json
import multiprocessing
import os
import selectors
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "bindings", "python"))
import iocp  # noqa: E402

PING = b"ping-0123456789\n"
REFUSAL = "Error at queueJob"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_mib(pid="self"):
    with open("/proc/%s/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def clients(port, n, stop):
    """The client process: n sockets that ping every 20 ms and read everything."""
    sel = selectors.DefaultSelector()
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        socks.append(s)
    next_ping = time.monotonic()
    while not stop.is_set():
        now = time.monotonic()
        if now >= next_ping:
            for s in socks:
                try:
                    s.send(PING)
                except OSError:
                    pass
            next_ping = now + 0.02
        for key, _ in sel.select(timeout=max(0.0, next_ping - time.monotonic())):
            try:
                if not key.fileobj.recv(1 << 16):
                    sel.unregister(key.fileobj)
            except OSError:
                sel.unregister(key.fileobj)
    for s in socks:
        s.close()


class Host:
    def __init__(self, path):
        self.lib = iocp.Library(path)
        self.ended = threading.Event()
        self.connected = 0
        self.receives = 0
        self.refusals = []
        self.lock = threading.Lock()
        cb = (iocp.LogCallback(self.on_log), iocp.ConnectCallback(self.on_connect),
              iocp.RecvCallback(self.on_recv), iocp.SendCallback(), iocp.DisconnectCallback())
        self.lib.set_callbacks(*cb)

    def on_log(self, text, length):
        if not text:
            self.ended.set()
            return
        line = text[:length].decode("latin-1")
        if line.startswith(REFUSAL):
            with self.lock:
                self.refusals.append(line)

    def on_connect(self, sock, address, port):
        self.connected += 1

    def on_recv(self, sock, data, length):
        self.receives += 1
        self.lib.send(sock, data[:length], length)


def measure(args, path):
    host = Host(path)
    port = free_port()
    if host.lib.startup(port, 2, iocp.MIN_SURVIVAL_TIME) != 0:
        raise RuntimeError("start failed")
    spawn = multiprocessing.get_context("spawn")  # no fork of a process with server threads
    stop_clients = spawn.Event()
    proc = spawn.Process(target=clients, args=(port, args.clients, stop_clients))
    proc.start()
    deadline = time.monotonic() + 30
    while host.connected < args.clients and time.monotonic() < deadline:
        time.sleep(0.05)
    samples = []  # (seconds since the flood began, MiB)
    sampling = threading.Event()

    def sample():
        while not sampling.wait(0.05):
            samples.append((time.monotonic() - t0, rss_mib()))

    base = rss_mib()
    payload = b"x" * args.payload
    calls = 0
    capped = False
    t0 = time.monotonic()
    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    receives_before = host.receives
    end = t0 + args.seconds
    while time.monotonic() < end:
        for _ in range(1000):
            host.lib.send_all(payload, len(payload))
        calls += 1000
        if samples and samples[-1][1] > args.cap_mib:
            capped = True
            break
    flood_s = time.monotonic() - t0
    flood_receives = host.receives - receives_before
    time.sleep(args.after)
    stop_at = time.monotonic()
    host.lib.shutdown()
    ended = host.ended.wait(120)
    stop_ms = (time.monotonic() - stop_at) * 1000.0
    time.sleep(1.0)
    sampling.set()
    sampler.join()
    stop_clients.set()
    proc.join(10)
    after_stop = rss_mib()
    # What the allocator keeps of the memory that was freed: glibc returns it on a trim only.
    ctypes.CDLL(None).malloc_trim(0)
    after_trim = rss_mib()
    during = [m for t, m in samples if t <= flood_s]
    later = [m for t, m in samples if t > flood_s]
    return {
        "library": path,
        "clients": host.connected,
        "send_all_calls": calls,
        "flood_s": round(flood_s, 1),
        "capped": capped,
        "echo_receives_during_flood": flood_receives,
        "base_mib": round(base, 1),
        "peak_flood_mib": round(max(during, default=0.0), 1),
        "peak_after_flood_mib": round(max(later, default=0.0), 1),
        "after_stop_mib": round(after_stop, 1),
        "after_stop_trim_mib": round(after_trim, 1),
        "stop_ms": round(stop_ms, 1) if ended else None,
        "refusal_lines": len(host.refusals),
        "first_refusal": host.refusals[0] if host.refusals else None,
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--clients", type=int, default=200)
    ap.add_argument("--seconds", type=float, default=20.0)
    ap.add_argument("--after", type=float, default=2.0)
    ap.add_argument("--payload", type=int, default=100)
    ap.add_argument("--cap-mib", type=float, default=4096.0)
    ap.add_argument("--json", action="store_true")
    ap.add_argument("libraries", nargs="+")
    args = ap.parse_args()
    if len(args.libraries) > 1:  # a module is loaded once per process, under its own path
        for lib in args.libraries:
            argv = [a for a in sys.argv[1:] if a not in args.libraries]
            subprocess.run([sys.executable, __file__] + argv + [lib], check=True)
        return
    result = measure(args, args.libraries[0])
    if args.json:
        print(json.dumps(result))
    else:
        for key, value in result.items():
            print("%-28s %s" % (key, value))


if __name__ == "__main__":
    main()
