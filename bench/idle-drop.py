#!/usr/bin/env python3
"""How long after its survival time a silent client is dropped, on the real clock.

idle-drop.py [--echo PATH] [--module PATH] [--workers N,...] [--survival-ms MS] [--later S]
             [--json]

For each worker count (default 1,2,4,16) starts the echo host (default build/native/bin/echo,
with --module another build of the library) on a free loopback port with that many workers
and the survival time (default the minimum, 60000 ms), all at once. To each it connects, after
--later seconds (default 20: admitted between two of the workers' waits), two clients: one that
sends one block, reads the echo and then stays silent, and one that never says anything. It
prints, for each client, the milliseconds from its last activity (the echo read, or the
connect) to the host's close of the connection, and that minus the survival time: how late the
drop came (a client must not be dropped before its survival time, and should be right after).

A benchmark, not a test: it takes the survival time and the admission delay in real time.
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, deadline):
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def watch(port, spoke, limit, out):
    """Connects a client; returns through `out` the ms from its last activity to the close."""
    c = socket.create_connection(("127.0.0.1", port))
    last = time.monotonic()
    if spoke:
        c.sendall(b"x")
        c.recv(1)
        last = time.monotonic()
    c.settimeout(limit)
    try:
        while c.recv(1024):
            pass
        out.append(round((time.monotonic() - last) * 1000))
    except (socket.timeout, ConnectionError):
        out.append(None)
    finally:
        c.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--echo", default=os.path.join(ROOT, "build/native/bin/echo"))
    parser.add_argument("--module")
    parser.add_argument("--workers", default="1,2,4,16")
    parser.add_argument("--survival-ms", type=int, default=60000)
    parser.add_argument("--later", type=float, default=20.0)
    parser.add_argument("--json", action="store_true")
    args = parser.parse_args()

    counts = [int(n) for n in args.workers.split(",")]
    hosts, threads, results = [], [], {}
    try:
        for n in counts:
            port = free_port()
            cmd = [args.echo, "--port", str(port), "--workers", str(n), "--survival-ms",
                   str(args.survival_ms), "--quiet"]
            if args.module:
                cmd += ["--module", args.module]
            hosts.append(subprocess.Popen(cmd, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL))
            if not wait_listening(port, time.monotonic() + 10):
                sys.exit(f"idle-drop: the echo host with {n} workers did not listen")
            results[n] = {"spoke": [], "never spoke": []}
            hosts[-1].port = port
        # The probe connections above were admitted too: they left at once.
        time.sleep(args.later)
        limit = 2 * args.survival_ms / 1000 + 10
        for n, host in zip(counts, hosts):
            for kind, spoke in (("spoke", True), ("never spoke", False)):
                t = threading.Thread(target=watch, args=(host.port, spoke, limit, results[n][kind]))
                t.start()
                threads.append(t)
        for t in threads:
            t.join()
    finally:
        for host in hosts:
            host.terminate()
            host.wait(timeout=20)

    rows = []
    for n in counts:
        for kind in ("spoke", "never spoke"):
            ms = results[n][kind][0] if results[n][kind] else None
            rows.append({"workers": n, "client": kind, "silent_ms": ms,
                         "late_ms": None if ms is None else ms - args.survival_ms})
    if args.json:
        print(json.dumps(rows, indent=1))
        return
    print(f"survival time {args.survival_ms} ms, admitted {args.later:g} s into the run")
    print("| workers | client | dropped after (ms) | after the survival time (ms) |")
    print("|---:|---|---:|---:|")
    for r in rows:
        ms = "not dropped" if r["silent_ms"] is None else f"{r['silent_ms']:,}"
        late = "" if r["late_ms"] is None else f"{r['late_ms']:+,}"
        print(f"| {r['workers']} | {r['client']} | {ms} | {late} |")


if __name__ == "__main__":
    main()
