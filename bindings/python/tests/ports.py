"""Ports for test servers that no other test process is given while this one runs.

Test processes run side by side (pytest beside ctest, several builds at once). Each takes a
port's claim before it tries the port: a socket bound without sharing to the port's partner,
port + CLAIM_OFFSET, and held until the process ends. The port itself stays unbound, for the
server to bind: on Windows only a socket that asks to share may bind a port that another holds.
The C++ tests (tests/support/Net.cpp) use the same ports and claims.

Run as a program, for shell scripts: prints a claimed port and holds its claim until its standard
input ends (for instance with the script that started it as a coprocess).
"""

import random
import socket
import sys

FIRST_PORT = 20000  # below the range of outgoing connections (32768 on Linux, 49152 on Windows)
PORT_COUNT = 6000
CLAIM_OFFSET = PORT_COUNT

_claims = []  # held until the process ends


def _bound(port, listens):
    """A socket bound to 0.0.0.0:port without sharing (listening when `listens`), or None."""
    sock = socket.socket()
    try:
        sock.bind(("0.0.0.0", port))
        if listens:
            sock.listen()
        return sock
    except OSError:
        sock.close()
        return None


def claim_port(port):
    """Claims `port` for this process: False when a test process holds its claim or when a
    listener cannot bind it now."""
    claim = _bound(port + CLAIM_OFFSET, False)
    if claim is None:
        return False
    probe = _bound(port, True)
    if probe is None:
        claim.close()
        return False
    probe.close()
    _claims.append(claim)
    return True


def free_ports(count):
    """`count` distinct ports, each claimed for this process."""
    ports = []
    for port in random.sample(range(FIRST_PORT, FIRST_PORT + PORT_COUNT), PORT_COUNT):
        if claim_port(port):
            ports.append(port)
            if len(ports) == count:
                return ports
    raise OSError(f"only {len(ports)} of {count} ports could be claimed")


def free_port():
    return free_ports(1)[0]


if __name__ == "__main__":
    print(free_port(), flush=True)
    sys.stdin.read()
