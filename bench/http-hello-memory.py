#!/usr/bin/env python3
"""The http-hello host's peak memory against two clients that would make it keep everything.

http-hello-memory.py [--host PATH] [--mib M]

Starts the host (default build/native/bin/http-hello) on a claimed loopback port, once for each
client, and prints the host's peak resident memory (VmHWM) when the client is done:
  body      declares a body of 999,999,999 bytes and sends M MiB (256) of it;
  pipeline  sends M MiB of pipelined requests and reads none of the answers (a receive buffer of
            4 KiB).
A client is done when it has sent its M MiB or the host has closed the connection.

A benchmark, not a test: the figures depend on the machine and on what else runs on it.
"""
import argparse
import os
import socket
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bindings", "python", "tests"))
from ports import free_port  # noqa: E402

MIB = 1 << 20


def send_mib(sock, head, chunk, mib):
    """Sends `head`, then `chunk` (a MiB) `mib` times; the MiB sent before the host closed."""
    sock.sendall(head)
    for sent in range(mib):
        try:
            sock.sendall(chunk)
        except OSError:
            return sent
    return mib


def body(sock, mib):
    head = b"POST / HTTP/1.1\r\nContent-Length: 999999999\r\n\r\n"
    return send_mib(sock, head, b"b" * MIB, mib)


def pipeline(sock, mib):
    request = b"GET / HTTP/1.1\r\n\r\n"
    return send_mib(sock, b"", request * (MIB // len(request)), mib)


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def measure(host, client, mib):
    port = free_port()
    proc = subprocess.Popen([host, "--port", str(port), "--quiet"], stdout=subprocess.PIPE,
                            text=True)
    try:
        for line in proc.stdout:
            if line.strip() == "Fully launched.":
                break
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.settimeout(60)
        sock.connect(("127.0.0.1", port))
        sent = client(sock, mib)
        peak = peak_kib(proc.pid)
        sock.close()
        return sent, peak
    finally:
        proc.terminate()
        proc.wait(timeout=30)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host",
                        default=os.path.join(ROOT, "build", "native", "bin", "http-hello"))
    parser.add_argument("--mib", type=int, default=256)
    args = parser.parse_args()
    for name, client in (("body", body), ("pipeline", pipeline)):
        sent, peak = measure(args.host, client, args.mib)
        print(f"{name}: {sent} of {args.mib} MiB sent before the host closed or the end; "
              f"host peak {peak / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
