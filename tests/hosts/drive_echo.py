#!/usr/bin/env python3
"""Drives an echo host program as a user would, over loopback sockets.

    drive_echo.py [--seconds S] [--expect REGEX]... [--stop stdin|signal] [--bare-port]
                  [--no-signals] -- COMMAND [ARGS...]

COMMAND ARGS --port N is the host. A host of this kind prints the library's log lines and
"connect SOCKET ADDR:PORT" / "disconnect SOCKET ADDR:PORT" lines (the peer port in host order),
sends every block back, stops the server at a line on its standard input or its end (--stop
stdin, the default), at SIGINT and at SIGTERM, waits for the end-of-log call and exits 0; a start
that fails says why on standard error and exits non-zero. It takes --port=N as well. --bare-port:
the host also takes the port alone (COMMAND ARGS N). --no-signals: the host runs where no POSIX
signal reaches it (under wine), so check 7 is left out.

Checks, in order:
  1. the command-line convention of every example host: --help prints the usage to standard
     output and exits 0; each bad command line in ARGUMENT_CASES prints it to standard error and
     exits 2;
  2. a start on a port that another socket holds fails: non-zero exit, the bind error logged,
     its code in words on standard error (with --bare-port, the port given alone);
  3. a client is echoed and reported with its own port, at connect and at disconnect;
  4. for S seconds, four clients exchange blocks of 1 to 1024 bytes, one of them leaving and
     coming back every round, so that every callback keeps running;
  5. the stop (a line on standard input, or SIGTERM): the drain is logged, the host exits 0;
  6. each --expect REGEX matches a line of the host's output;
  7. the host started with --port=N and stopped by SIGINT, then by SIGTERM, its standard input
     left open and a client connected: the drain is logged, the host exits 0.
Every wait has a deadline; the first failed check ends the run with status 1.
"""

import argparse
import os
import random
import re
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "bindings", "python", "tests"))
from ports import free_port  # noqa: E402  (the ports that every test process claims)

START_TIMEOUT = 60.0  # a first mono or wine start may be slow
STEP_TIMEOUT = 20.0
BIND_ERROR = "Error at bind. ErrorCode = 10048"
START_FAILURE = r".*: the server did not start: address already in use \(WSAEADDRINUSE, 10048\)"
USAGE = r"usage: .*\[--port N\].*"
# (arguments, exit status): asked for help; --port without a number, with no number, out of range
# each side; an option that no host has; a port alone out of range; two ports.
ARGUMENT_CASES = [
    (["--help"], 0),
    (["--port"], 2),
    (["--port", "5000x"], 2),
    (["--port", "1023"], 2),
    (["--port", "65536"], 2),
    (["--port=1023"], 2),
    (["--bogus"], 2),
    (["1023"], 2),
    (["5000", "5001"], 2),
]


class Failure(Exception):
    pass


class Host:
    """The host process, with its output read into lines as it comes."""

    def __init__(self, command, arguments):
        self.command = command + [str(argument) for argument in arguments]
        self.proc = subprocess.Popen(self.command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.lines = []
        self.errors = []
        self.changed = threading.Condition()
        self.readers = [threading.Thread(target=self._read, args=(self.proc.stdout, self.lines)),
                        threading.Thread(target=self._read, args=(self.proc.stderr, self.errors))]
        for reader in self.readers:
            reader.daemon = True
            reader.start()

    def _read(self, stream, into):
        for raw in iter(stream.readline, b""):
            with self.changed:
                into.append(raw.decode("latin-1").rstrip("\r\n"))
                self.changed.notify_all()

    def wait_line(self, pattern, timeout=STEP_TIMEOUT, stderr=False):
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for line in self.errors if stderr else self.lines:
                    if regex.fullmatch(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None and not self._reading():
                    raise Failure(f"no line matching {pattern!r} within {timeout:.0f} s")
                self.changed.wait(min(left, 0.2))

    def _reading(self):
        return any(reader.is_alive() for reader in self.readers)

    def stop(self):
        try:
            self.proc.stdin.write(b"\n")
            self.proc.stdin.close()
        except BrokenPipeError:
            pass

    def wait_exit(self, timeout=STEP_TIMEOUT):
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"the host did not exit within {timeout:.0f} s")
        for reader in self.readers:
            reader.join(5)
        return status

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)

    def transcript(self):
        with self.changed:
            return "\n".join(["-- stdout:"] + self.lines[-60:] + ["-- stderr:"] + self.errors[-30:])


def connect(port):
    client = socket.create_connection(("127.0.0.1", port), timeout=STEP_TIMEOUT)
    client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return client


def echo(client, block):
    client.sendall(block)
    got = b""
    while len(got) < len(block):
        chunk = client.recv(len(block) - len(got))
        if not chunk:
            raise Failure(f"the host closed the connection after {len(got)} of {len(block)} bytes")
        got += chunk
    if got != block:
        raise Failure(f"a block of {len(block)} bytes came back altered")


def peer_line(what, client):
    return rf"{what} \d+ 127\.0\.0\.1:{client.getsockname()[1]}"


STREAMS = {"lines": "standard output", "errors": "standard error"}


def check_arguments(command):
    for arguments, expected in ARGUMENT_CASES:
        host = Host(command, arguments)
        # --help: the usage on standard output; a bad argument: on standard error.
        usage_in, other = ("lines", "errors") if expected == 0 else ("errors", "lines")
        try:
            host.proc.stdin.close()
            status = host.wait_exit(START_TIMEOUT)
            if status != expected:
                raise Failure(f"exited {status}, not {expected}")
            with host.changed:
                if not any(re.fullmatch(USAGE, line) for line in getattr(host, usage_in)):
                    raise Failure(f"no usage line on {STREAMS[usage_in]}")
                if any(re.fullmatch(USAGE, line) for line in getattr(host, other)):
                    raise Failure(f"the usage line on {STREAMS[other]}")
        except Failure as failure:
            raise Failure(f"arguments {arguments}: {failure}\n{host.transcript()}")
        finally:
            host.kill()
    print(f"drive_echo: --help exited 0 with the usage on standard output, "
          f"{len(ARGUMENT_CASES) - 1} bad command lines exited 2 with it on standard error")


def check_failed_start(command, bare_port):
    port = free_port()
    with socket.socket() as holder:
        holder.bind(("0.0.0.0", port))
        holder.listen(1)
        host = Host(command, [port] if bare_port else ["--port", port])
        try:
            host.proc.stdin.close()
            status = host.wait_exit(START_TIMEOUT)
            if status == 0:
                raise Failure("a start on a port in use exited 0")
            host.wait_line(re.escape(BIND_ERROR), 1)
            host.wait_line(START_FAILURE, 1, stderr=True)
        except Failure as failure:
            raise Failure(f"failed start: {failure}\n{host.transcript()}")
        finally:
            host.kill()
    given = "given alone" if bare_port else "given with --port"
    print(f"drive_echo: a start on port {port} ({given}), held by another socket, exited {status}")


def exchange(port, seconds):
    """Four clients trade blocks for `seconds`; client 0 leaves and comes back each round."""
    clients = [connect(port) for _ in range(4)]
    rounds = blocks = 0
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            for client in clients:
                echo(client, os.urandom(random.randint(1, 1024)))
                blocks += 1
            clients[0].close()
            clients[0] = connect(port)
            rounds += 1
        echo(clients[0], b"last")
    finally:
        for client in clients:
            client.close()
    return rounds, blocks


def check_run(command, seconds, expects, stop):
    port = free_port()
    host = Host(command, ["--port", port])
    try:
        host.wait_line(r"Fully launched\.", START_TIMEOUT)
        client = connect(port)
        host.wait_line(peer_line("connect", client))
        left = peer_line("disconnect", client)
        echo(client, b"hello, host\n")
        rounds, blocks = exchange(port, seconds) if seconds > 0 else (0, 0)
        echo(client, b"still here\n")
        client.close()
        host.wait_line(left)
        if stop == "signal":
            host.proc.send_signal(signal.SIGTERM)
        else:
            host.stop()
        host.wait_line(r"Gracefully shutdown\.")
        status = host.wait_exit()
        if status != 0:
            raise Failure(f"the host exited {status} after the stop")
        for pattern in expects:
            host.wait_line(pattern, 0)
    except (Failure, OSError) as failure:
        raise Failure(f"run: {failure}\n{host.transcript()}")
    finally:
        host.kill()
    print(f"drive_echo: echoed, {blocks} blocks in {rounds} rounds of traffic, "
          f"disconnect reported, stopped with status 0")


def check_signal_stops(command):
    for stop in (signal.SIGINT, signal.SIGTERM):
        port = free_port()
        host = Host(command, [f"--port={port}"])
        client = None
        try:
            host.wait_line(r"Fully launched\.", START_TIMEOUT)
            client = connect(port)
            echo(client, b"before the stop")
            host.proc.send_signal(stop)
            host.wait_line(r"Gracefully shutdown\.")
            status = host.wait_exit()
            if status != 0:
                raise Failure(f"the host exited {status} after {stop.name}")
        except (Failure, OSError) as failure:
            raise Failure(f"{stop.name}: {failure}\n{host.transcript()}")
        finally:
            if client is not None:
                client.close()
            host.kill()
    print("drive_echo: started with --port=N, stopped by SIGINT and by SIGTERM with status 0")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=0.0,
                        help="how long four clients keep traffic flowing (default: none)")
    parser.add_argument("--expect", action="append", default=[],
                        help="a regular expression that a line of the output must match")
    parser.add_argument("--stop", choices=["stdin", "signal"], default="stdin",
                        help="how the host is stopped: a line on its input, or SIGTERM")
    parser.add_argument("--bare-port", action="store_true",
                        help="the host also takes the port alone, as its only argument")
    parser.add_argument("--no-signals", action="store_true",
                        help="leave out the stops by SIGINT and SIGTERM (a host under wine)")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no host command")
    try:
        check_arguments(command)
        check_failed_start(command, args.bare_port)
        check_run(command, args.seconds, args.expect, args.stop)
        if not args.no_signals:
            check_signal_stops(command)
    except Failure as failure:
        print(f"drive_echo: {' '.join(command)}: {failure}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
