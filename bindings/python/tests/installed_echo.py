"""installed_echo.py LIBRARY: the iocp package as installed, imported with no IOCP_LIBRARY
from outside the source tree, loads LIBRARY of its own accord and echoes a client through it;
its __version__ is the installed version, and it holds py.typed and __main__.py."""
import importlib.metadata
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
    if iocp.__version__ != importlib.metadata.version("iocp"):
        return f"iocp.__version__ is {iocp.__version__}, not the installed version"
    package = os.path.dirname(iocp.__file__)
    for name in ("py.typed", "__main__.py"):
        if not os.path.isfile(os.path.join(package, name)):
            return f"the installed package holds no {name}"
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
