#!/usr/bin/env python3
"""faulty_echo.py FAULT: an echo server on a free loopback port (printed as the first line of
stdout) that damages each connection's stream once, after its first 2048 bytes, so that the
load generator's checks can be seen to catch it.

FAULT is one of: flip (one byte altered), drop (one byte left out), swap (two
received blocks sent in the opposite order). Serves one connection at a time until killed.
"""
import socket
import sys

FAULT_AT = 2048


def serve(conn, fault):
    seen = 0
    held = None  # swap: the block that is sent after the next one
    damaged = False
    while True:
        data = conn.recv(1024)
        if not data:
            return
        start, seen = seen, seen + len(data)
        if not damaged and seen > FAULT_AT:
            at = max(0, FAULT_AT - start)
            if fault == "flip":
                data = data[:at] + bytes([data[at] ^ 0x5A]) + data[at + 1:]
                damaged = True
            elif fault == "drop":
                data = data[:at] + data[at + 1:]
                damaged = True
            elif held is None:
                held = data
                continue
            else:
                data, damaged = data + held, True
        conn.sendall(data)


def main():
    fault = sys.argv[1]
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        with conn:
            try:
                serve(conn, fault)
            except OSError:
                pass


if __name__ == "__main__":
    main()
