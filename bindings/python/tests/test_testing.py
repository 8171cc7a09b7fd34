"""iocp.testing: the kit's settings as the binding passes them, and the kit as the library."""
import os
import socket

import pytest

import iocp
from iocp import testing

from conftest import HERE


@pytest.fixture
def kit_path():
    path = os.environ.get("IOCP_TESTKIT") or os.path.join(
        HERE, "..", "..", "..", "build", "native", "bin", "libIOCPtest.so")
    if not os.path.exists(path):
        pytest.fail(f"no test kit at {path}: build it first or set IOCP_TESTKIT")
    return path


@pytest.mark.parametrize("call, code, count, error", [
    (testing.SEND, 10054, -1, ValueError),       # a negative count
    (0, 10054, 1, ValueError),                   # WSAStartup: not in the kit's set
    (testing.SEND + 1, 10054, 1, ValueError),    # beyond the set
])
def test_fail_refuses_what_is_not_in_the_set(kit_path, call, code, count, error):
    with testing.kit(kit_path) as kit:
        with pytest.raises(error):
            kit.fail(call, code, count)


def test_the_clock_moves_only_while_frozen_and_the_block_releases_it(kit_path):
    with testing.kit(kit_path) as kit:
        assert kit.version >= testing.VERSION
        with pytest.raises(RuntimeError):
            kit.advance_clock(1)
        kit.freeze_clock(0xFFFFFFF0)
        kit.advance_clock(0x20)  # across the wrap of the tick counter
        with pytest.raises(ValueError):
            kit.advance_clock(-1)
    with testing.kit(kit_path) as kit, pytest.raises(RuntimeError):
        kit.advance_clock(1)  # the first block's end let the clock run


def start_and_stop(library):
    """The log lines of one start and stop, each port number made PORT, in sorted order (the
    workers end in any order)."""
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    with iocp.Server(port, library=library) as server:
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        server.wait_for("disconnect", timeout=5)
    return sorted(line.replace(str(port), "PORT") for line in server.logs())


def test_the_kit_logs_the_library_s_lines(library, kit_path):
    with testing.kit(kit_path) as kit:
        assert kit.library.path != library.path
        assert start_and_stop(kit.library) == start_and_stop(library)


@pytest.mark.parametrize("call, line, admitted", [
    (testing.ACCEPT, "Error at accept. ErrorCode = 10054", False),
    (testing.ALLOC, "Error at addClientContext, GlobalAlloc fault. ErrorCode = 10054", False),
    (testing.ASSOCIATE,
     "Error at addClientContext, CreateIoCompletionPort fault. ErrorCode = 10054", True),
    (testing.RECV, "Error at WSARecv, disconnect the client. ErrorCode = 10054", True),
])
def test_each_failure_shows_as_the_library_s_own(kit_path, free_port, call, line, admitted):
    """A client's first connection meets the failure; the second is served as usual."""
    with testing.kit(kit_path) as kit, iocp.Server(free_port, library=kit.library) as server:
        kit.fail(call, 10054)
        with socket.create_connection(("127.0.0.1", free_port), timeout=5) as first:
            server.wait_for("log", lambda e: e.text == line, timeout=5)
            assert first.recv(1) == b""  # closed by the server
        assert len(server.events("connect")) == len(server.events("disconnect")) == int(admitted)
        with socket.create_connection(("127.0.0.1", free_port), timeout=5):
            server.wait_until(lambda events: sum(e.kind == "connect" for e in events) > admitted)
        assert server.logs().count(line) == 1
