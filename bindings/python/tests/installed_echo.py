"""installed_echo.py LIBRARY: the iocp package as installed, imported with no IOCP_LIBRARY
from outside the source tree, loads LIBRARY of its own accord and echoes a client through it."""
import os
import socket
import sys

import iocp


class Echo(iocp.Server):
    def on_recv(self, sock, data):
        self.send(sock, data)


def main(expected):
    if "IOCP_LIBRARY" in os.environ:
        return "IOCP_LIBRARY is set: the default lookup would not be tested"
    if iocp.load().path != expected:
        return f"iocp loaded {iocp.load().path}, not {expected}"
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    message = b"echoed through the installed library"
    with Echo(port) as server:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as client:
            client.sendall(message)
            echoed = b""
            while len(echoed) < len(message):
                chunk = client.recv(len(message) - len(echoed))
                if not chunk:
                    return "the server closed the connection"
                echoed += chunk
        if echoed != message:
            return f"echoed {echoed!r}"
        server.wait_for("disconnect", timeout=10)
    print(f"iocp {iocp.__file__} loaded {expected} and echoed through it")
    return None


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
