"""A host's own tests, written against the test kit (iocp.testing) as a host's author would
write them: the host under test counts its sessions, closes them when the library releases a
client, and counts the sends that the library reports failed. Each test takes a fraction of a
second: the kit's clock, not the wall clock, makes a client idle, and the kit fails the send.

    IOCP_TESTKIT=.../libIOCPtest.so python3 -m pytest test_host.py
"""
import socket

import pytest

import iocp
from iocp import testing


class SessionHost(iocp.Server):
    """The host under test."""

    def __init__(self, port, library):
        super().__init__(port, library=library)
        self.open_sessions = set()
        self.failed_sends = 0

    def on_connect(self, sock, address, port):
        self.open_sessions.add(sock)

    def on_disconnect(self, sock, address, port):
        self.open_sessions.discard(sock)

    def on_log(self, text):
        if text.startswith("Error at WSASend."):
            self.failed_sends += 1


@pytest.fixture
def kit():
    with testing.kit() as loaded:
        loaded.freeze_clock()  # before any client connects: its silence counts from here
        yield loaded


@pytest.fixture
def host(kit):
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    with SessionHost(port, kit.library) as running:
        yield running


def connect(host):
    client = socket.create_connection(("127.0.0.1", host.port), timeout=5)
    host.wait_for("connect", timeout=2)
    return client


def test_an_idle_client_is_dropped_once_its_survival_time_has_passed(kit, host):
    with connect(host):
        kit.advance_clock(host.survival_ms)  # silent for the survival time exactly: stays
        with pytest.raises(TimeoutError):
            host.wait_for("disconnect", timeout=0.1)
        kit.advance_clock(1)
        host.wait_for("disconnect", timeout=1)
        assert host.open_sessions == set()


def test_a_failed_send_closes_the_session(kit, host):
    with connect(host):
        (sock,) = host.open_sessions
        kit.fail(testing.SEND, 10054)  # the connection is reset under the send
        host.send(sock, b"hello")
        host.wait_for("disconnect", timeout=1)
        assert host.failed_sends == 1
        assert host.open_sessions == set()
