"""python -m iocp: an echo server on the library, ready to run.

    python -m iocp [--port N] [--workers N] [--survival-ms N] [--quiet] [--module PATH]

Sends every received block back; prints the library's log lines and a line per connect and
disconnect ("connect SOCKET ADDRESS:PORT", the port in host order). Ctrl-C or SIGTERM (Ctrl-Break
on Windows) stops the server; the program then waits for the end of its log and exits 0. --help
prints the usage and exits 0; a bad argument prints it to standard error and exits 2; a start
that fails, or a library that cannot be loaded, exits 1.
"""

from __future__ import annotations

import argparse
import signal
import socket
import sys
import threading
from typing import Any, List, Optional

import iocp

PROGRAM = "python -m iocp"


def _number(low: int, high: Optional[int], what: str) -> Any:
    def parse(text: str) -> int:
        try:
            value = int(text, 10)
        except ValueError:
            value = low - 1
        if value < low or high is not None and value > high:
            raise argparse.ArgumentTypeError(f"{what}, not {text!r}")
        return value

    return parse


def parse_arguments(argv: Optional[List[str]]) -> argparse.Namespace:
    """The command line; exits 0 after --help (on standard output), 2 after a bad argument."""
    parser = argparse.ArgumentParser(
        prog=PROGRAM, description="An echo server: sends every received block back.")
    parser.add_argument("--port", type=_number(1024, 65535, "a number from 1024 to 65535"),
                        default=5000, metavar="N", help="TCP port, 1024..65535 (default 5000)")
    parser.add_argument("--workers", type=_number(1, iocp.MAX_WORKER_THREADS, "a number from 1 "
                                                  f"to {iocp.MAX_WORKER_THREADS}"),
                        default=2, metavar="N", help="worker threads, 1..16 (default 2)")
    parser.add_argument("--survival-ms", type=_number(0, 0xFFFFFFFF, "a number of milliseconds"),
                        default=iocp.MIN_SURVIVAL_TIME, metavar="N",
                        help="drop clients silent longer than N ms (at least 60000)")
    parser.add_argument("--quiet", action="store_true", help="do not print connects and "
                        "disconnects")
    parser.add_argument("--module", metavar="PATH", help="the library to load (default: "
                        "$IOCP_LIBRARY, the package's folder, then the system's search path)")
    parser.add_argument("--version", action="version", version=f"%(prog)s {iocp.__version__}")
    return parser.parse_args(argv)


class EchoServer(iocp.Server):
    """Sends every block back and prints what the library reports, one line at a time."""

    def __init__(self, quiet: bool, **options: Any) -> None:
        """An echo server; ``quiet``: no connect and disconnect lines."""
        super().__init__(record_events=1, **options)  # nothing waits on the record
        self.quiet = quiet
        self._console = threading.Lock()

    def print(self, line: str) -> None:
        """Writes ``line`` to standard output at once, never within another line."""
        with self._console:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()

    def on_log(self, text: str) -> None:
        """Prints the log line."""
        self.print(text)

    def on_connect(self, sock: int, address: str, port: int) -> None:
        """Prints the client that joined."""
        if not self.quiet:
            self.print(f"connect {sock} {address}:{port}")

    def on_recv(self, sock: int, data: bytes) -> None:
        """Sends the block back."""
        self.send(sock, data)

    def on_disconnect(self, sock: int, address: str, port: int) -> None:
        """Prints the client that left."""
        if not self.quiet:
            self.print(f"disconnect {sock} {address}:{port}")


def main(argv: Optional[List[str]] = None) -> int:
    """Serves until a stop signal; the exit status."""
    args = parse_arguments(argv)
    try:
        library = iocp.load(args.module)
    except OSError as error:
        print(f"{PROGRAM}: cannot load the library: {error}", file=sys.stderr)
        return 1
    server = EchoServer(args.quiet, port=args.port, workers=args.workers,
                        survival_ms=args.survival_ms, library=library)

    # A stop signal writes a byte to the wake-up socket (the interpreter does, in its own signal
    # handler), which the main thread waits for: no Python lock is taken in a handler, and a
    # signal during the start is read once the start has returned.
    woken, waker = socket.socketpair()
    waker.setblocking(False)
    signal.set_wakeup_fd(waker.fileno())
    for name in ("SIGINT", "SIGTERM", "SIGBREAK"):
        if hasattr(signal, name):
            signal.signal(getattr(signal, name), lambda signum, frame: None)
    try:
        server.start()
    except iocp.IOCPError as error:
        print(f"{PROGRAM}: the server did not start: {iocp.describe_code(error.code)}",
              file=sys.stderr)
        return 1
    woken.recv(1)
    server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
