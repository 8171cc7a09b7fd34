"""The ctypes binding against the built library, driven by clients that are not ours: Python's
sockets, socat and netcat."""
import inspect
import os
import re
import socket
import subprocess
import sys
import time

import pytest

import iocp
from conftest import connect, read_exactly
from ports import free_ports

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")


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


def test_a_free_port_is_refused_to_other_test_processes_until_this_one_ends(library, free_port):
    """Test processes run side by side: another one's check between this one's and its server's
    bind must not take the port."""
    claims = "import ports, sys; sys.exit(0 if ports.claim_port(int(sys.argv[1])) else 3)"
    here = os.path.dirname(os.path.abspath(__file__))

    def other_claims():
        other = subprocess.run([sys.executable, "-c", claims, str(free_port)], cwd=here, timeout=60)
        return other.returncode != 3

    assert not other_claims(), "before the server's bind"
    with Echo(free_port, library=library):
        pass
    assert not other_claims(), "after the server's stop"


@pytest.mark.parametrize("port, code, line, words", [
    (80, iocp.E_PORT, "CIOCPServer::startup iPort must belong to (1024, 65535).",
     "the port is outside 1024..65535 (HX_IOCP_E_PORT, -1)"),
    (None, 10048, "Error at bind. ErrorCode = 10048",  # None: a port that is taken
     "address already in use (WSAEADDRINUSE, 10048)"),
])
def test_a_failed_start_raises_with_its_code_and_log_line(library, free_port, port, code, line,
                                                          words):
    with socket.socket() as holder:
        holder.bind(("0.0.0.0", free_port))
        holder.listen()
        server = iocp.Server(port or free_port, library=library)
        with pytest.raises(iocp.IOCPError) as failure:
            server.start()
    assert failure.value.code == code
    assert failure.value.log[-1] == line
    assert str(failure.value) == f"the server did not start: {words}: {line}"
    assert not server.running


def test_a_code_the_library_does_not_name_is_given_as_a_number():
    assert iocp.describe_code(12345) == "error 12345"


def test_the_reads_are_properties_on_library_and_server_and_0_3_3_calls_still_work(
        library, free_port):
    with Echo(free_port, library=library) as server:
        with connect(free_port) as client:
            joined = server.wait_for("connect")
            assert (server.client_count, library.client_count) == (1, 1)
            assert library.last_socket == server.last_socket == joined.socket
            with pytest.warns(DeprecationWarning, match=r"Library\.client_count\(\) is 0\.3\.3"):
                assert library.client_count() == 1
            with pytest.warns(DeprecationWarning, match=r"Library\.last_socket\(\)"):
                assert library.last_socket() == joined.socket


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


@pytest.mark.parametrize("limit, kept", [(3, 3), (1, 1)])
def test_the_record_keeps_only_its_latest_events(library, free_port, limit, kept):
    with Echo(free_port, library=library, record_events=limit) as server:
        with connect(free_port) as client:
            client.sendall(b"abc")
            assert read_exactly(client, 3) == b"ABC"
        server.wait_until(lambda _: server.client_count == 0)
        assert len(server.events()) == kept  # the start alone logs more lines than that
    assert [e.kind for e in server.events()][-1:] == ["end"]
    assert len(server.events()) == kept


# A record of no event, or of a number that is none, would leave the waits nothing to find.
@pytest.mark.parametrize("limit, error", [
    (0, ValueError), (-1, ValueError), (False, TypeError), (2.5, TypeError), ("10", TypeError),
])
def test_a_record_that_the_waits_could_not_use_is_refused(library, limit, error):
    with pytest.raises(error, match="record_events"):
        iocp.Server(5000, library=library, record_events=limit)


def echoes(port, message=b"still here"):
    with connect(port) as client:
        client.sendall(message)
        return read_exactly(client, len(message)) == message.upper()


# The library runs one server per module. A second Server of the module (through the same
# Library, or another Library of the same file) is refused at its start, its requests raise,
# and its stop stops nothing; once the first has stopped, it starts and serves.
@pytest.mark.parametrize("through", ["the same Library", "another Library of the file"])
def test_a_second_server_of_the_module_is_refused_until_the_first_stops(library, through):
    first_port, second_port = free_ports(2)
    began = time.monotonic()
    first = Echo(first_port, library=library)
    second = Echo(second_port, library=library if through == "the same Library"
                  else iocp.Library(library.path))
    with first:
        with pytest.raises(iocp.LibraryBusyError, match="runs one server at a time") as refused:
            second.start()
        assert refused.value.holder is first
        assert not second.running
        for request in (lambda: second.send(1, b"x"), second.disconnect_all,
                        lambda: second.client_count):
            with pytest.raises(iocp.LibraryBusyError):
                request()
        second.request_stop()
        second.stop(timeout=1)  # returns at once: nothing of its own to stop
        with pytest.raises(iocp.LibraryBusyError, match="already runs"):
            first.start()
        assert first.running and echoes(first_port)
        with pytest.raises(ConnectionRefusedError):
            connect(second_port).close()
        stopping = time.monotonic()
    assert time.monotonic() - stopping < 1.0, "the first server's stop"
    assert not first.running
    with second:
        assert echoes(second_port)
        stopping = time.monotonic()
    assert time.monotonic() - stopping < 1.0, "the second server's stop"
    assert first.events()[-1].kind == second.events()[-1].kind == "end"
    assert time.monotonic() - began < 5.0


def test_version_is_the_projects_and_the_package_is_typed_and_documented():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as cmakelists:
        project = re.search(r"^project\(IOCP VERSION ([0-9.]+)", cmakelists.read(), re.M)
    assert iocp.__version__ == project.group(1)
    package = os.path.dirname(iocp.__file__)
    assert os.path.isfile(os.path.join(package, "py.typed"))

    undocumented, unannotated = [], []
    for name in iocp.__all__:
        value = getattr(iocp, name)
        members = [(name, value)]
        if inspect.isclass(value) and value.__module__ == "iocp":
            members += [(f"{name}.{member}", getattr(value, member)) for member in vars(value)
                        if not member.startswith("_") or member in ("__init__", "__enter__",
                                                                    "__exit__")]
        for qualified, member in members:
            function = member.fget if isinstance(member, property) else member
            if not (inspect.isfunction(function) or inspect.isclass(function)):
                continue
            if getattr(function, "__module__", None) != "iocp":
                continue
            if not inspect.getdoc(function):
                undocumented.append(qualified)
            if inspect.isfunction(function):
                signature = inspect.signature(function)
                if signature.return_annotation is inspect.Signature.empty or any(
                        p.annotation is inspect.Parameter.empty
                        for p in signature.parameters.values() if p.name != "self"):
                    unannotated.append(qualified)
    assert undocumented == []
    assert unannotated == []
