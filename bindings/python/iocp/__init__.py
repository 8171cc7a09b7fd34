"""Python host for the IOCP TCP server library, through ctypes.

Two layers:

* ``Library`` declares the eight exports and the five callback types exactly as the C header
  does (``CDLL``/``CFUNCTYPE`` on POSIX, ``WinDLL``/``WINFUNCTYPE`` for the ``__stdcall`` build on
  Windows) and keeps every callback object it has handed to the library alive.
* ``Server`` is the Pythonic wrapper: start and stop (also as a context manager), handler methods
  to override, and a record of events with waits that have deadlines::

      class Echo(iocp.Server):
          def on_recv(self, sock, data):
              self.send(sock, data)

      with Echo(port=5000) as server:
          server.wait_for("disconnect", timeout=60)

The library runs one server per loaded module, and a process loads a module once: one ``Server``
of a process runs on it at a time. While one runs, another's ``start()`` and requests raise
``LibraryBusyError``, and its ``stop()`` does nothing; once the first has stopped, the other may
start. ``python -m iocp --port N`` is a ready echo server.

Handlers run on the server's threads; the connect, receive, send and disconnect handlers run one
at a time (the library holds its client lock around them) and may call every method of the
server except ``stop``, which would wait for the thread it runs on; call ``request_stop`` there.
"""

from __future__ import annotations

import atexit
import collections
import ctypes
import ctypes.util
import dataclasses
import os
import re
import socket
import sys
import threading
import time
import traceback
import warnings
from typing import Any, Callable, Deque, Dict, List, Optional, Sequence, Tuple

from . import _codes

__all__ = [
    "Library", "Server", "Event", "IOCPError", "LibraryBusyError", "load", "describe_code",
    "__version__",
    "LogCallback", "ConnectCallback", "RecvCallback", "SendCallback", "DisconnectCallback",
    "SOCKET", "INVALID_SOCKET", "MAX_BUFFER_SIZE", "MAX_WORKER_THREADS", "MIN_SURVIVAL_TIME",
    "RECORD_EVENTS",
]


def _package_version() -> str:
    """The library's version, which is the package's: project(IOCP VERSION ...) of the source
    tree when this is the tree's copy, else the version that the installed package records (from
    the same line, through setup.py)."""
    here = os.path.dirname(os.path.abspath(__file__))
    try:
        with open(os.path.join(here, "..", "..", "..", "CMakeLists.txt")) as cmakelists:
            match = re.search(r"^project\(IOCP VERSION ([0-9][0-9.]*)", cmakelists.read(), re.M)
        if match:
            return match.group(1)
    except OSError:
        pass
    try:
        from importlib.metadata import version
        return version("iocp")
    except Exception:  # noqa: BLE001 - no metadata: a copy of the package outside any install
        return "0+unknown"


__version__ = _package_version()

# SOCKET is UINT_PTR on Windows and an unsigned pointer-sized word on POSIX.
SOCKET = ctypes.c_size_t
INVALID_SOCKET: int = SOCKET(-1).value

MAX_BUFFER_SIZE = 1024
MAX_WORKER_THREADS = 16
MIN_SURVIVAL_TIME = 60000

# The events a Server keeps by default: the latest ones, so that a long run's record stays bounded.
RECORD_EVENTS = 10000

E_PORT = -1
E_NOCLIENT = -2
E_SOCKET = -3
E_OVERFLOW = -4
E_BUSY = -5
E_STOPPING = -6
E_EMPTY = -7
E_STARTING = -8

if sys.platform == "win32":
    _FUNCTYPE = ctypes.WINFUNCTYPE
    _Loader: Any = ctypes.WinDLL
    _LIBRARY_NAME = "IOCP.dll"
else:
    _FUNCTYPE = ctypes.CFUNCTYPE
    _Loader = ctypes.CDLL
    _LIBRARY_NAME = "libIOCP.so"

_bytes_p = ctypes.POINTER(ctypes.c_char)

# Texts are passed as pointers so that the exact length is read and a null text stays visible.
LogCallback = _FUNCTYPE(None, _bytes_p, ctypes.c_int)
ConnectCallback = _FUNCTYPE(None, SOCKET, ctypes.c_char_p, ctypes.c_uint)
RecvCallback = _FUNCTYPE(None, SOCKET, _bytes_p, ctypes.c_uint)
SendCallback = _FUNCTYPE(None, SOCKET, ctypes.c_uint)
DisconnectCallback = _FUNCTYPE(None, SOCKET, ctypes.c_char_p, ctypes.c_uint)

# A callback object of one of the five types above.
Callback = Any

_EXPORTS: Dict[str, List[Any]] = {
    "HX_IOCP_SETCAllBACK": [LogCallback, ConnectCallback, RecvCallback, SendCallback,
                            DisconnectCallback],
    "HX_IOCP_STARTUP": [ctypes.c_int, ctypes.c_int, ctypes.c_uint],
    "HX_IOCP_SHUTDOWN": [],
    "HX_IOCP_SEND": [SOCKET, ctypes.c_char_p, ctypes.c_int],
    "HX_IOCP_SEND2ALL": [ctypes.c_char_p, ctypes.c_int],
    "HX_IOCP_DISCONNECT": [SOCKET, ctypes.c_int],
    "HX_IOCP_GETCLIENTCOUNT": [ctypes.POINTER(ctypes.c_int)],
    "HX_IOCP_GETLAST": [ctypes.POINTER(SOCKET)],
}


class CalledRead(int):
    """A number that Library gives as a property and 0.3.3 gave through a method: it is the number
    itself, and calling it, as 0.3.3's code does, returns it with a DeprecationWarning."""

    _what: str

    def __new__(cls, value: int, what: str) -> CalledRead:
        """``value`` as read by the property ``what``."""
        read = super().__new__(cls, value)
        read._what = what
        return read

    def __call__(self) -> int:
        """The number, for 0.3.3's call form."""
        warnings.warn(f"{self._what}() is 0.3.3's form; read {self._what} without the call",
                      DeprecationWarning, stacklevel=2)
        return int(self)


class Library:
    """The loaded module and its exports, one to one with the C header: a method per export,
    but the two reads, ``client_count`` and ``last_socket``, are properties, as on Server.

    Every callback object given to ``set_callbacks`` is kept for the life of the process: a
    server thread may still be inside a callback that has just been replaced, and ctypes frees
    the machine code of a callback object that is collected.
    """

    def __init__(self, path: str) -> None:
        """Loads the module at ``path`` (loading it again gives the process's same module)."""
        self.path = path
        self._dll = _Loader(path)
        # The module's identity: two Library objects of one module have the same handle.
        self.handle: int = self._dll._handle
        self._keep_alive: List[Tuple[Callback, ...]] = []
        for name, argtypes in _EXPORTS.items():
            fn = getattr(self._dll, name)
            fn.argtypes = argtypes
            fn.restype = ctypes.c_int

    def set_callbacks(self, log: Callback = None, connect: Callback = None,
                      recv: Callback = None, send: Callback = None,
                      disconnect: Callback = None) -> int:
        """Installs ctypes callback objects (of the types above) or None for none."""
        callbacks = (log, connect, recv, send, disconnect)
        if callbacks not in self._keep_alive:  # a server started again installs the same ones
            self._keep_alive.append(callbacks)
        return int(self._dll.HX_IOCP_SETCAllBACK(*callbacks))

    def startup(self, port: int, workers: int, survival_ms: int) -> int:
        """HX_IOCP_STARTUP: 0, or the result code of the start that failed."""
        return int(self._dll.HX_IOCP_STARTUP(port, workers, survival_ms))

    def shutdown(self) -> int:
        """HX_IOCP_SHUTDOWN: asks the running server to stop and returns at once."""
        return int(self._dll.HX_IOCP_SHUTDOWN())

    def send(self, sock: int, data: bytes, length: Optional[int] = None) -> int:
        """HX_IOCP_SEND: queues a send of ``data`` (its first ``length`` bytes) to ``sock``."""
        return int(self._dll.HX_IOCP_SEND(sock, data, len(data) if length is None else length))

    def send_all(self, data: bytes, length: Optional[int] = None) -> int:
        """HX_IOCP_SEND2ALL: queues one send of ``data`` to every client."""
        return int(self._dll.HX_IOCP_SEND2ALL(data, len(data) if length is None else length))

    def disconnect(self, sock: int, all_clients: bool = False) -> int:
        """HX_IOCP_DISCONNECT: queues the release of ``sock``, or of every client."""
        return int(self._dll.HX_IOCP_DISCONNECT(sock, 1 if all_clients else 0))

    @property
    def client_count(self) -> CalledRead:
        """HX_IOCP_GETCLIENTCOUNT: the number of registered clients, read as on Server
        (``library.client_count``); ``library.client_count()``, 0.3.3's form, still works."""
        count = ctypes.c_int(0)
        self._dll.HX_IOCP_GETCLIENTCOUNT(ctypes.byref(count))
        return CalledRead(count.value, "Library.client_count")

    @property
    def last_socket(self) -> CalledRead:
        """HX_IOCP_GETLAST: the socket of the module's latest admission, or INVALID_SOCKET, read
        as on Server; ``library.last_socket()``, 0.3.3's form, still works."""
        sock = SOCKET(0)
        self._dll.HX_IOCP_GETLAST(ctypes.byref(sock))
        return CalledRead(sock.value, "Library.last_socket")


_libraries: Dict[str, Library] = {}
_libraries_lock = threading.Lock()


def _module_path(variable: str, name: str, what: str, system_name: Optional[str] = None) -> str:
    """The module named by $variable, else ``name`` in the folder of this package (a wheel bundles
    it there), else, with ``system_name``, the one that the loader finds under that name."""
    path = os.environ.get(variable)
    if path:
        return path
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), name)
    if os.path.exists(beside):
        return beside
    found = ctypes.util.find_library(system_name) if system_name else None
    if found:
        return found
    raise OSError(f"the {what} was not found: pass its path, set {variable}, or put "
                  + name + " in the folder of the iocp package")


def _default_path() -> str:
    return _module_path("IOCP_LIBRARY", _LIBRARY_NAME, "IOCP library", "IOCP")


def load(path: Optional[str] = None) -> Library:
    """The ``Library`` at ``path`` (default: $IOCP_LIBRARY, next to this file, then the system's
    search path), loaded once per process and never unloaded: its threads must not outlive it."""
    path = os.path.realpath(path) if path else _default_path()
    with _libraries_lock:
        if path not in _libraries:
            _libraries[path] = Library(path)
        return _libraries[path]


def describe_code(code: int) -> str:
    """A code that the library returned or logged, in words: "address already in use
    (WSAEADDRINUSE, 10048)"; one that it does not name, "error N"."""
    if code not in _codes.CODES:
        return f"error {code}"
    name, words = _codes.CODES[code]
    return f"{words} ({name}, {code})"


class IOCPError(Exception):
    """A start that failed: ``code`` is the library's result, ``log`` the lines of that start."""

    def __init__(self, code: int, log: Sequence[str]) -> None:
        """The error of a start that returned ``code`` after logging ``log``."""
        self.code = code
        self.log = list(log)
        detail = self.log[-1] if self.log else "no log line"
        super().__init__(f"the server did not start: {describe_code(code)}: {detail}")


class LibraryBusyError(RuntimeError):
    """A call of a Server while another Server of this process runs on the same module (or a
    start of a Server that runs): the module runs one server at a time. ``holder`` is the Server
    that runs on it."""

    def __init__(self, what: str, server: Server, holder: Server) -> None:
        """The refusal of ``what`` for ``server`` while ``holder`` runs on its module."""
        self.holder = holder
        if holder is server:
            reason = f"this server already runs (port {holder.port})"
        else:
            reason = (f"another server of this process runs on {server.library.path} (port "
                      f"{holder.port}), and the library runs one server at a time: stop that "
                      "one first")
        super().__init__(f"{what}: {reason}")


@dataclasses.dataclass(frozen=True)
class Event:
    """What one callback reported.

    kind: "log", "end" (the end-of-log call), "connect", "recv", "send" or "disconnect".
    text: the log line. socket, address, port (host byte order): the client. data: the bytes
    received. length: the byte count of a receive or a send.
    """

    kind: str
    text: Optional[str] = None
    socket: Optional[int] = None
    address: Optional[str] = None
    port: Optional[int] = None
    data: Optional[bytes] = None
    length: Optional[int] = None


# The Server that runs on each module (by its handle), from its start until its end-of-log call.
# A module holds one server, and its callbacks are global to it: a second Server that installed
# its own and started would take the first one's events, and its stop would stop the first.
_holders: Dict[int, Server] = {}
_holders_lock = threading.Lock()


class Server:
    """One run of the library's server with handlers and a record of its events.

    Override ``on_log``, ``on_connect``, ``on_recv``, ``on_send``, ``on_disconnect`` (each runs
    after the event is recorded, on a server thread). An exception in a handler is printed and
    kept in ``errors``; it never reaches the library.

    ``record_events`` is how many of the latest events the record keeps (the oldest go first),
    at least 1: ``RECORD_EVENTS`` by default or for True, None for all of them. The waits
    (``wait_for``, ``wait_until``) look at the record, so a record of no event is refused: an
    event would have gone before any wait could see it.
    """

    def __init__(self, port: int, workers: int = 2, survival_ms: int = MIN_SURVIVAL_TIME,
                 library: Library | str | None = None,
                 record_events: int | bool | None = RECORD_EVENTS) -> None:
        """A server for ``port`` that is not started yet; ``library`` is a ``Library`` or its
        path (default: ``load()``'s)."""
        if record_events is True:
            record_events = RECORD_EVENTS
        if record_events is not None:
            if isinstance(record_events, bool) or not isinstance(record_events, int):
                raise TypeError(f"record_events is a number of events or None, "
                                f"not {record_events!r}")
            if record_events < 1:
                raise ValueError(f"record_events keeps at least 1 event (None: all of them), not "
                                 f"{record_events}: the waits find only recorded events")
        self.port = port
        self.workers = workers
        self.survival_ms = survival_ms
        self.library = library if isinstance(library, Library) else load(library)
        self.record_events: Optional[int] = record_events
        self.errors: List[BaseException] = []
        self._events: Deque[Event] = collections.deque(maxlen=record_events)
        self._changed = threading.Condition()
        self._ended = threading.Event()
        self._ended.set()
        self._start_log: Optional[List[str]] = None  # the lines of a start in progress
        self._callbacks = (LogCallback(self._log), ConnectCallback(self._connect),
                           RecvCallback(self._recv), SendCallback(self._send),
                           DisconnectCallback(self._disconnect))

    # ---- handlers to override; server threads -------------------------------------------------

    def on_log(self, text: str) -> None:
        """A log line of the library (the end-of-log call has no handler: see ``running``)."""

    def on_connect(self, sock: int, address: str, port: int) -> None:
        """A client was admitted: its socket, dotted IPv4 address and port (host order)."""

    def on_recv(self, sock: int, data: bytes) -> None:
        """A block of 1 to MAX_BUFFER_SIZE bytes arrived from ``sock`` (a copy: keep it)."""

    def on_send(self, sock: int, length: int) -> None:
        """A send to ``sock`` completed with ``length`` bytes."""

    def on_disconnect(self, sock: int, address: str, port: int) -> None:
        """A client was released; no callback for ``sock`` follows."""

    # ---- start and stop -----------------------------------------------------------------------

    def start(self) -> Server:
        """Starts the server on the calling thread and returns it; raises IOCPError when the
        start fails, and LibraryBusyError when this or another Server runs on the module."""
        handle = self.library.handle
        with _holders_lock:
            holder = _holders.get(handle)
            if holder is not None:
                raise LibraryBusyError("start", self, holder)
            _holders[handle] = self
        self._ended.clear()
        self._start_log = []
        self.library.set_callbacks(*self._callbacks)
        code = self.library.startup(self.port, self.workers, self.survival_ms)
        lines, self._start_log = self._start_log, None
        if code == 0:
            return self
        if "Job thread successfully started." in lines:
            self._ended.wait(10)  # the start's own drain ends with the end-of-log call
        else:  # no end-of-log call follows
            self._release()
            self._ended.set()
        raise IOCPError(code, lines)

    def request_stop(self) -> None:
        """Asks for the stop and returns at once; also safe inside a handler. Does nothing
        unless this server runs."""
        with _holders_lock:
            if _holders.get(self.library.handle) is self:
                self.library.shutdown()

    def stop(self, timeout: float = 20.0) -> None:
        """Asks for the stop and waits for the end-of-log call; not from inside a handler.
        Does nothing unless this server runs."""
        self.request_stop()
        if not self._ended.wait(timeout):
            raise TimeoutError(f"the server did not end its log within {timeout} s")

    @property
    def running(self) -> bool:
        """True from the start until the end-of-log call (the stop's drain included)."""
        return not self._ended.is_set()

    def __enter__(self) -> Server:
        """Starts the server."""
        return self.start()

    def __exit__(self, *exc: object) -> None:
        """Stops the server and waits for the end of its log."""
        self.stop()

    def _release(self) -> None:
        with _holders_lock:
            if _holders.get(self.library.handle) is self:
                del _holders[self.library.handle]

    def _own_library(self, what: str) -> Library:
        """The library, unless another Server runs on it (whose clients a request would reach)."""
        holder = _holders.get(self.library.handle)
        if holder is not None and holder is not self:
            raise LibraryBusyError(what, self, holder)
        return self.library

    # ---- requests: queued, their outcome shows in the events ----------------------------------

    def send(self, sock: int, data: bytes) -> None:
        """Queues a send of 1 to MAX_BUFFER_SIZE bytes to ``sock`` (ValueError otherwise)."""
        self._own_library("send").send(sock, _block(data))

    def send_all(self, data: bytes) -> None:
        """Queues one send of 1 to MAX_BUFFER_SIZE bytes to every client."""
        self._own_library("send_all").send_all(_block(data))

    def disconnect(self, sock: int) -> None:
        """Queues the release of ``sock``."""
        self._own_library("disconnect").disconnect(sock)

    def disconnect_all(self) -> None:
        """Queues the release of every client."""
        self._own_library("disconnect_all").disconnect(INVALID_SOCKET, all_clients=True)

    @property
    def client_count(self) -> int:
        """The number of registered clients."""
        return int(self._own_library("client_count").client_count)

    @property
    def last_socket(self) -> int:
        """The socket of the latest admission, or INVALID_SOCKET."""
        return int(self._own_library("last_socket").last_socket)

    # ---- the record of events -----------------------------------------------------------------

    def events(self, kind: Optional[str] = None) -> List[Event]:
        """The recorded events, oldest first; only those of ``kind`` if given."""
        with self._changed:
            return [e for e in self._events if kind is None or e.kind == kind]

    def logs(self) -> List[str]:
        """The recorded log lines, oldest first."""
        return [e.text for e in self.events("log") if e.text is not None]

    def clear_events(self) -> None:
        """Empties the record."""
        with self._changed:
            self._events.clear()

    def wait_until(self, condition: Callable[[Deque[Event]], object],
                   timeout: float = 10.0) -> None:
        """Waits until ``condition(events)`` (the record, oldest first) is true; raises
        TimeoutError after ``timeout`` s."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while not condition(self._events):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"condition not met within {timeout} s; "
                                       f"last events: {list(self._events)[-5:]}")
                self._changed.wait(left)

    def wait_for(self, kind: str, match: Optional[Callable[[Event], object]] = None,
                 timeout: float = 10.0) -> Event:
        """The first recorded event of ``kind`` for which ``match(event)`` holds, waiting for it;
        raises TimeoutError after ``timeout`` s."""
        found: List[Event] = []

        def condition(events: Deque[Event]) -> bool:
            found[:] = [e for e in events if e.kind == kind and (match is None or match(e))][:1]
            return bool(found)

        self.wait_until(condition, timeout)
        return found[0]

    # ---- trampolines: server threads ----------------------------------------------------------

    def _record(self, event: Event, handler: Optional[Callable[..., None]], *args: Any) -> None:
        with self._changed:
            self._events.append(event)
            self._changed.notify_all()
        if handler is None:
            return
        try:
            handler(*args)
        except BaseException as error:  # noqa: B902 - nothing may unwind into the library
            self.errors.append(error)
            traceback.print_exc()

    def _log(self, text: Any, length: int) -> None:
        if not text:
            self._record(Event("end"), None)
            self._release()  # before the end shows: a stop that returned leaves the module free
            self._ended.set()
            return
        line = ctypes.string_at(text, length).decode("latin-1")
        start_log = self._start_log
        if start_log is not None:
            start_log.append(line)
        self._record(Event("log", text=line), self.on_log, line)

    def _connect(self, sock: int, address: bytes, port: int) -> None:
        host, port = address.decode("ascii"), socket.ntohs(port & 0xFFFF)
        self._record(Event("connect", socket=sock, address=host, port=port),
                     self.on_connect, sock, host, port)

    def _recv(self, sock: int, data: Any, length: int) -> None:
        block = ctypes.string_at(data, length)  # the library clears its buffer after the call
        self._record(Event("recv", socket=sock, data=block, length=length),
                     self.on_recv, sock, block)

    def _send(self, sock: int, length: int) -> None:
        self._record(Event("send", socket=sock, length=length), self.on_send, sock, length)

    def _disconnect(self, sock: int, address: bytes, port: int) -> None:
        host, port = address.decode("ascii"), socket.ntohs(port & 0xFFFF)
        self._record(Event("disconnect", socket=sock, address=host, port=port),
                     self.on_disconnect, sock, host, port)


def _block(data: bytes) -> bytes:
    """One send: 1 to MAX_BUFFER_SIZE bytes (the library would refuse others in its log only)."""
    data = bytes(data)
    if not 0 < len(data) <= MAX_BUFFER_SIZE:
        raise ValueError(f"a send carries 1 to {MAX_BUFFER_SIZE} bytes, not {len(data)}")
    return data


@atexit.register
def _stop_running_servers() -> None:
    # Server threads calling into a finalizing interpreter would crash the process.
    with _holders_lock:
        running = list(_holders.values())
    for server in running:
        try:
            server.stop(timeout=5.0)
        except Exception:  # noqa: BLE001 - the process ends either way
            traceback.print_exc()
