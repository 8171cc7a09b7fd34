#!/usr/bin/env python3
"""The chat host's memory with clients that never read.

slow-reader.py [--chat PATH] [--silent N] [--rounds R] [--seconds S] [--after S] [--window L]
               [--cap-mib M] [--json]

Starts the chat host (default build/native/bin/chat) on a free loopback port, connects N
clients that never read (receive buffer of 4 KiB) and one writer that streams 100-byte lines
and reads what comes back, and samples the host's resident memory (VmRSS) every 20 ms. Every
line the host receives goes to every client, so each line waits once for each silent client.

The writer keeps at most L lines (20000) unanswered, as a peer does that waits for its
replies; with --window 0 it writes as fast as it can, and then falls behind too, since the host
posts one send at a time to each client. A round connects the N silent clients and lasts until
they have been released for --after seconds (3), or for S seconds (60) when they are not; the
run has R rounds (2), so that a second one shows whether the memory of the first is used again.
It ends early when the host's memory passes --cap-mib (2048), which only a host without a bound
on what waits for a client reaches. It prints the resident memory before the writer began, each
round's peak and end, whether the writer was released, and the bytes per waiting send: the
growth of memory over the base divided by the sends waiting (N times the lines the writer got
back in the round), at the first round's last sample before the release; only with a window,
since without one sends wait for the writer too.

A benchmark, not a test: the figures depend on the machine and on what else runs on it.
"""
import argparse
import json
import multiprocessing
import os
import select
import socket
import subprocess
import sys
import threading
import time

LINE = b"%099d\n"  # 100 bytes with its line end
LINES_PER_WRITE = 1000


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Host:
    """The chat host and what it prints: its disconnect lines are the releases."""

    def __init__(self, chat, port):
        self.proc = subprocess.Popen([chat, "--port", str(port)], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.lock = threading.Lock()
        self.launched = threading.Event()
        self.released_ports = set()  # the peers' ports of the disconnect lines
        self.slow_reader_lines = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode("latin-1").rstrip("\n")
            if line == "Fully launched.":
                self.launched.set()
            elif line.startswith("disconnect "):
                with self.lock:
                    self.released_ports.add(int(line.rsplit(":", 1)[1]))
            elif line.startswith("Error at send, slow reader,"):
                with self.lock:
                    self.slow_reader_lines += 1

    def released(self, ports):
        with self.lock:
            return len(self.released_ports & ports)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Writer:
    """Streams lines to the host from one process and reads what comes back in another, so that
    neither waits for the other's turn. With a window it keeps at most that many lines
    unanswered: then little waits for it in the host, and the host has received about as many
    lines as came back."""

    def __init__(self, port, window):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.window = window
        ctx = multiprocessing.get_context("fork")
        self.written_lines = ctx.Value("q", 0, lock=False)
        self.returned_bytes = ctx.Value("q", 0, lock=False)
        self.failed = ctx.Value("b", 0, lock=False)  # a send failed: the host closed the socket
        self.stop = ctx.Event()
        self.procs = [ctx.Process(target=self._write, daemon=True),
                      ctx.Process(target=self._read, daemon=True)]
        for p in self.procs:
            p.start()

    @property
    def written(self):
        return self.written_lines.value

    def returned(self):
        return self.returned_bytes.value // len(LINE % 0)

    def _write(self):
        block = b"".join(LINE % i for i in range(LINES_PER_WRITE))
        n = 0
        while not self.stop.is_set():
            if self.window and n - self.returned() >= self.window:
                time.sleep(0.0002)
                continue
            try:
                self.sock.sendall(block)
            except OSError:
                self.failed.value = 1
                return
            n += LINES_PER_WRITE
            self.written_lines.value = n

    def _read(self):
        # A socket time-out would make the descriptor, shared with the writing process,
        # non-blocking for that one too.
        while not self.stop.is_set():
            if not select.select([self.sock], [], [], 0.5)[0]:
                continue
            try:
                got = self.sock.recv(1 << 20)
            except OSError:
                return
            if not got:
                return
            self.returned_bytes.value += len(got)

    def close(self):
        self.stop.set()
        for p in self.procs:
            p.join(timeout=5)
            if p.is_alive():
                p.terminate()
        self.sock.close()


def connect_silent(port, n):
    silent = []
    for _ in range(n):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", port))
        silent.append(s)
    return silent


def watch_round(args, host, writer, silent, base, start):
    """Samples until the round's silent clients have been released for args.after seconds, the
    round has lasted args.seconds without that, or the memory passed the cap."""
    ports = {s.getsockname()[1] for s in silent}
    began = time.monotonic() - start
    returned_before = writer.returned()
    r = {"began_s": round(began, 2), "peak_mib": 0.0, "released_s": None, "capped": False,
         "bytes_per_waiting_send": None}
    peak = 0
    while True:
        time.sleep(0.02)
        now = time.monotonic() - start
        rss = rss_kib(host.proc.pid)
        returned = writer.returned() - returned_before
        released = host.released(ports)
        if args.window and released == 0 and rss > peak and returned > 0:
            r["bytes_per_waiting_send"] = round((rss - base) * 1024 / (len(silent) * returned))
        peak = max(peak, rss)
        if released >= len(silent) and r["released_s"] is None:
            r["released_s"] = round(now, 2)
        if rss > args.cap_mib * 1024:
            r["capped"] = True
            break
        if r["released_s"] is not None and now - r["released_s"] >= args.after:
            break
        if r["released_s"] is None and now - began >= args.seconds:
            break
    r["peak_mib"] = round(peak / 1024, 1)
    r["end_mib"] = round(rss / 1024, 1)
    r["ended_s"] = round(now, 2)
    return r


def run(args):
    port = free_port()
    host = Host(args.chat, port)
    if not host.launched.wait(20):
        host.stop()
        sys.exit("the chat host did not start")
    silent = connect_silent(port, args.silent)
    time.sleep(0.3)  # the connects settle; nothing is sent yet
    base = rss_kib(host.proc.pid)
    writer = Writer(port, args.window)
    writer_ports = {writer.sock.getsockname()[1]}
    start = time.monotonic()
    rounds = []
    for n in range(args.rounds):
        if n > 0:
            silent = connect_silent(port, args.silent)
        rounds.append(watch_round(args, host, writer, silent, base, start))
        for s in silent:
            s.close()
        if rounds[-1]["capped"] or rounds[-1]["released_s"] is None:
            break
    writer_released = host.released(writer_ports) > 0 or writer.failed.value != 0
    written = writer.written
    writer.close()
    host.stop()

    result = {
        "silent_clients": args.silent,
        "base_mib": round(base / 1024, 1),
        "rounds": rounds,
        "slow_reader_lines": host.slow_reader_lines,
        "writer_window_lines": args.window,
        "writer_released": writer_released,
        "lines_written": written,
        "bound_mib": 64,
    }
    if args.json:
        print(json.dumps(result))
        return
    print("silent clients           %d a round, bound %d x 64 MiB = %d MiB" %
          (args.silent, args.silent, args.silent * 64))
    print("resident memory (MiB)    %.1f before the writer began" % (base / 1024))
    for n, r in enumerate(rounds):
        if r["capped"]:
            what = "memory passed %d MiB at %.1f s (no bound)" % (args.cap_mib, r["ended_s"])
        elif r["released_s"] is None:
            what = "not released in %.0f s" % args.seconds
        else:
            what = "released at %.2f s" % r["released_s"]
        print("round %d (from %5.1f s)   peak %.1f MiB, %.1f MiB at its end; %s" %
              (n + 1, r["began_s"], r["peak_mib"], r["end_mib"], what))
    print("slow-reader lines        %d" % host.slow_reader_lines)
    print("lines written            %d%s; the writer was %s" %
          (written, " (at most %d unanswered)" % args.window if args.window else "",
           "released" if writer_released else "served to the end"))
    if rounds[0]["bytes_per_waiting_send"] is not None:
        print("bytes per waiting send   %d (100-byte lines, first round)" %
              rounds[0]["bytes_per_waiting_send"])


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--chat", default=os.path.join(here, "..", "build", "native", "bin", "chat"))
    p.add_argument("--silent", type=int, default=1)
    p.add_argument("--seconds", type=float, default=60)
    p.add_argument("--window", type=int, default=20000)
    p.add_argument("--rounds", type=int, default=2)
    p.add_argument("--after", type=float, default=3)
    p.add_argument("--cap-mib", type=int, default=2048)
    p.add_argument("--json", action="store_true")
    run(p.parse_args())


if __name__ == "__main__":
    main()
