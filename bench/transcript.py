#!/usr/bin/env python3
"""What a host sees of an echo session, with two builds of the library side by side.

transcript.py [--echo PATH] [--clients N] MODULE_A MODULE_B

Runs the echo host (default build/bench/bin/echo) once with each library (--module) on a free
loopback port and drives the same session against both: N clients (3), one after another, each
sending blocks of 1, 100, 1024 and 4000 bytes and reading every byte back before the next, then
leaving; then SIGTERM, the drain and the exit. Each transcript is the host's output (the library's
log lines and the host's connect and disconnect lines) with the peer ports and the listening port
replaced by "PORT". The listener, the job thread and the workers end in no fixed order (a build
against itself shows their lines in different orders from run to run), so the lines of their ends,
the listener's failed accept among them, are compared as a set, in place. Prints both transcripts' differences (none when they agree) and exits 0 only when
they agree and every block came back whole.
"""
import argparse
import difflib
import os
import re
import signal
import socket
import subprocess
import sys
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIZES = (1, 100, 1024, 4000)
STEP_TIMEOUT = 20.0
THREAD_END = re.compile(r"Exit .* thread normally.*|Error at accept\. ErrorCode = 10004")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def echo_blocks(port, mark):
    with socket.create_connection(("127.0.0.1", port), timeout=STEP_TIMEOUT) as c:
        for size in SIZES:
            block = bytes([mark]) * size
            c.sendall(block)
            got = b""
            while len(got) < size:
                part = c.recv(65536)
                if not part:
                    raise RuntimeError(f"the host closed a client after {len(got)} of {size} bytes")
                got += part
            if got != block:
                raise RuntimeError(f"a block of {size} bytes came back changed")


class Output:
    """The host's output lines as they come, read by a thread of their own."""

    def __init__(self, stream):
        self.lines = []
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.reader.start()

    def _read(self, stream):
        for line in stream:
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()

    def await_count(self, what, count):
        with self.changed:
            if not self.changed.wait_for(
                    lambda: sum(1 for line in self.lines if what(line)) >= count, STEP_TIMEOUT):
                raise RuntimeError(f"the host's output: {count} lines awaited in vain")


def session(echo, module, clients):
    port = free_port()
    host = subprocess.Popen([echo, "--port", str(port), "--module", module],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    out = Output(host.stdout)
    try:
        out.await_count(lambda line: line == "Fully launched.", 1)
        for i in range(clients):
            echo_blocks(port, ord("A") + i)
            # One client at a time, so that the sockets and the lines come in one order.
            out.await_count(lambda line: line.startswith("disconnect "), i + 1)
        host.send_signal(signal.SIGTERM)
        status = host.wait(timeout=STEP_TIMEOUT)
    finally:
        if host.poll() is None:
            host.kill()
            host.wait()
    out.reader.join(timeout=STEP_TIMEOUT)
    text = "\n".join(out.lines).replace(f"port: {port}.", "port: PORT.")
    text = re.sub(r"(127\.0\.0\.1):\d+", r"\1:PORT", text)
    return text.splitlines() + [f"exit status {status}"]


def thread_ends_as_a_set(lines):
    ends = iter(sorted(line for line in lines if THREAD_END.fullmatch(line)))
    return [next(ends) if THREAD_END.fullmatch(line) else line for line in lines]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--echo", default=os.path.join(ROOT, "build/bench/bin/echo"))
    parser.add_argument("--clients", type=int, default=3)
    parser.add_argument("module_a")
    parser.add_argument("module_b")
    args = parser.parse_args()
    a, b = (thread_ends_as_a_set(session(args.echo, m, args.clients))
            for m in (args.module_a, args.module_b))
    diff = list(difflib.unified_diff(a, b, "A", "B", lineterm=""))
    print("\n".join(a))
    print("\n".join(diff) if diff else f"identical: {len(a)} lines, the threads' ends as a set")
    return 1 if diff else 0


if __name__ == "__main__":
    sys.exit(main())
