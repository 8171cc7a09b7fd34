import os
import socket
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
# The binding under test: this tree's iocp.py, or with IOCP_TEST_INSTALLED=1 the one that pip
# installed (scripts/test.d/21-python-install.sh).
if not os.environ.get("IOCP_TEST_INSTALLED"):
    sys.path.insert(0, os.path.dirname(HERE))

import iocp  # noqa: E402
import ports  # noqa: E402


@pytest.fixture(scope="session")
def library():
    """The library under test: $IOCP_LIBRARY, else the native build of this tree."""
    path = os.environ.get("IOCP_LIBRARY") or os.path.join(
        HERE, "..", "..", "..", "build", "native", "bin", "libIOCP.so")
    if not os.path.exists(path):
        pytest.fail(f"no library at {path}: build it first or set IOCP_LIBRARY")
    return iocp.load(path)


@pytest.fixture
def free_port():
    return ports.free_port()


def connect(port, timeout=10.0):
    """A loopback client whose every read has a deadline."""
    return socket.create_connection(("127.0.0.1", port), timeout=timeout)


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data
