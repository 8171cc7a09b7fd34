"""The ctypes binding against the built library, driven by clients that are not ours: Python's
sockets, socat and netcat."""
import socket
import subprocess

import pytest

import iocp
from conftest import connect, read_exactly


class Echo(iocp.Server):
    """Sends every block back from inside the receive handler."""

    def on_recv(self, sock, data):
        self.send(sock, data.upper())


def test_a_run_logs_from_banner_to_end_and_can_start_again(library, free_port):
    for _ in range(2):  # the second start proves the first drain ended the run completely
        server = iocp.Server(free_port, workers=3, library=library)
        with server:
            assert server.running
            logs = server.logs()
            assert logs[:2] == ["IOCP.dll (Debug) Version 0.3.3 Rebulid 091019", "-" * 55]
            assert "3 worker thread(s) (MAX 16) will be started." in logs
            assert logs[-1] == "Fully launched."
        assert not server.running
        logs = server.logs()
        assert logs[-2:] == ["Gracefully shutdown.", " "]
        assert sorted(line for line in logs if line.startswith("Exit Worker")) == [
            f"Exit Worker thread normally, the thread code is {i}." for i in range(3)]
        assert server.events()[-1].kind == "end"


def test_python_client_is_echoed_and_reported_with_its_host_order_port(library, free_port):
    with Echo(free_port, library=library) as server:
        with connect(free_port) as client:
            client.sendall(b"hello")
            assert read_exactly(client, 5) == b"HELLO"
            local_port = client.getsockname()[1]
            joined = server.wait_for("connect")
            assert (joined.address, joined.port) == ("127.0.0.1", local_port)
            assert server.client_count == 1
            assert server.last_socket == joined.socket
            assert server.wait_for("recv").data == b"hello"
            assert server.wait_for("send").length == 5
        left = server.wait_for("disconnect")
        assert (left.socket, left.address, left.port) == (joined.socket, "127.0.0.1", local_port)
        server.wait_until(lambda _: server.client_count == 0)


def test_socat_client_gets_its_line_back(library, free_port):
    with Echo(free_port, library=library) as server:
        done = subprocess.run(["socat", "-t", "2", "-", f"TCP:127.0.0.1:{free_port}"],
                              input=b"from socat\n", capture_output=True, timeout=20)
        assert done.returncode == 0, done.stderr
        assert done.stdout == b"FROM SOCAT\n"
        assert server.wait_for("recv").data == b"from socat\n"
        server.wait_for("disconnect")


def test_a_peer_that_half_closes_after_its_data_is_released(library, free_port):
    with Echo(free_port, library=library) as server:
        for _ in range(20):
            with connect(free_port, timeout=2.0) as client:
                client.sendall(b"bye")
                client.shutdown(socket.SHUT_WR)
                assert read_exactly(client, 3) == b"BYE"
                assert client.recv(1) == b""  # the server saw the close and released us
        assert len(server.events("disconnect")) == 20


def test_send_all_reaches_every_client_and_disconnects_close_them(library, free_port):
    with iocp.Server(free_port, library=library) as server:
        # -d: netcat reads no input, so it ends when the server closes the connection.
        nc = subprocess.Popen(["nc", "-d", "127.0.0.1", str(free_port)],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        try:
            with connect(free_port) as client:
                server.wait_until(lambda _: server.client_count == 2)
                server.send_all(b"news\n")
                assert read_exactly(client, 5) == b"news\n"
                assert nc.stdout.readline() == b"news\n"

                mine = server.wait_for("connect", lambda e: e.port == client.getsockname()[1])
                server.disconnect(mine.socket)
                assert client.recv(16) == b""  # closed by the server
                server.disconnect_all()
                assert nc.wait(timeout=10) == 0
                server.wait_until(lambda _: len(server.events("disconnect")) == 2)
                assert server.client_count == 0
        finally:
            nc.kill()
            nc.wait()


@pytest.mark.parametrize("port, code, line", [
    (80, iocp.E_PORT, "CIOCPServer::startup iPort must belong to (1024, 65535)."),
    (None, 10048, "Error at bind. ErrorCode = 10048"),  # None: a port that is taken
])
def test_a_failed_start_raises_with_its_code_and_log_line(library, free_port, port, code, line):
    with socket.socket() as holder:
        holder.bind(("0.0.0.0", free_port))
        holder.listen()
        server = iocp.Server(port or free_port, library=library)
        with pytest.raises(iocp.IOCPError) as failure:
            server.start()
    assert failure.value.code == code
    assert failure.value.log[-1] == line
    assert not server.running


def test_a_handler_that_raises_does_not_stop_the_server(library, free_port):
    class Faulty(Echo):
        def on_connect(self, sock, address, port):
            raise RuntimeError("handler fault")

    with Faulty(free_port, library=library) as server:
        for _ in range(2):
            with connect(free_port) as client:
                client.sendall(b"ok")
                assert read_exactly(client, 2) == b"OK"
        assert [str(e) for e in server.errors] == ["handler fault"] * 2


@pytest.mark.parametrize("data", [b"", b"x" * (iocp.MAX_BUFFER_SIZE + 1)])
def test_sends_outside_one_block_are_refused_before_the_library(library, data):
    server = iocp.Server(5000, library=library)
    with pytest.raises(ValueError):
        server.send(1, data)
    with pytest.raises(ValueError):
        server.send_all(data)


@pytest.mark.parametrize("limit, kept", [(3, 3), (0, 0)])
def test_the_record_keeps_only_its_latest_events(library, free_port, limit, kept):
    with Echo(free_port, library=library, record_events=limit) as server:
        with connect(free_port) as client:
            client.sendall(b"abc")
            assert read_exactly(client, 3) == b"ABC"
        server.wait_until(lambda _: server.client_count == 0)
        assert len(server.events()) == kept  # the start alone logs more lines than that
    assert [e.kind for e in server.events()][-1:] == ["end"]
    assert len(server.events()) == max(kept, 1)
