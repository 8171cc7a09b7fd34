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

The library runs one server per loaded module, so one ``Server`` of a process runs at a time.
Handlers run on the server's threads; the connect, receive, send and disconnect handlers run one
at a time (the library holds its client lock around them) and may call every method of the
server except ``stop``, which would wait for the thread it runs on; call ``request_stop`` there.
"""

import atexit
import collections
import ctypes
import ctypes.util
import dataclasses
import os
import socket
import sys
import threading
import time
import traceback

__all__ = [
    "Library", "Server", "Event", "IOCPError", "load",
    "LogCallback", "ConnectCallback", "RecvCallback", "SendCallback", "DisconnectCallback",
    "SOCKET", "INVALID_SOCKET", "MAX_BUFFER_SIZE", "MAX_WORKER_THREADS", "MIN_SURVIVAL_TIME",
    "RECORD_EVENTS",
]

# SOCKET is UINT_PTR on Windows and an unsigned pointer-sized word on POSIX.
SOCKET = ctypes.c_size_t
INVALID_SOCKET = SOCKET(-1).value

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
    _Loader = ctypes.WinDLL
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

_EXPORTS = {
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


class Library:
    """The loaded module and its exports, one to one with the C header.

    Every callback object given to ``set_callbacks`` is kept for the life of the process: a
    server thread may still be inside a callback that has just been replaced, and ctypes frees
    the machine code of a callback object that is collected.
    """

    def __init__(self, path):
        self.path = path
        self._dll = _Loader(path)
        self._keep_alive = []
        for name, argtypes in _EXPORTS.items():
            fn = getattr(self._dll, name)
            fn.argtypes = argtypes
            fn.restype = ctypes.c_int

    def set_callbacks(self, log=None, connect=None, recv=None, send=None, disconnect=None):
        """Installs ctypes callback objects (of the types above) or None for none."""
        callbacks = (log, connect, recv, send, disconnect)
        if callbacks not in self._keep_alive:  # a server started again installs the same ones
            self._keep_alive.append(callbacks)
        return self._dll.HX_IOCP_SETCAllBACK(*callbacks)

    def startup(self, port, workers, survival_ms):
        return self._dll.HX_IOCP_STARTUP(port, workers, survival_ms)

    def shutdown(self):
        return self._dll.HX_IOCP_SHUTDOWN()

    def send(self, sock, data, length=None):
        return self._dll.HX_IOCP_SEND(sock, data, len(data) if length is None else length)

    def send_all(self, data, length=None):
        return self._dll.HX_IOCP_SEND2ALL(data, len(data) if length is None else length)

    def disconnect(self, sock, all_clients=False):
        return self._dll.HX_IOCP_DISCONNECT(sock, 1 if all_clients else 0)

    def client_count(self):
        count = ctypes.c_int(0)
        self._dll.HX_IOCP_GETCLIENTCOUNT(ctypes.byref(count))
        return count.value

    def last_socket(self):
        sock = SOCKET(0)
        self._dll.HX_IOCP_GETLAST(ctypes.byref(sock))
        return sock.value


_libraries = {}
_libraries_lock = threading.Lock()


def _default_path():
    path = os.environ.get("IOCP_LIBRARY")
    if path:
        return path
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), _LIBRARY_NAME)
    if os.path.exists(beside):
        return beside
    found = ctypes.util.find_library("IOCP")
    if found:
        return found
    raise OSError("the IOCP library was not found: pass its path, set IOCP_LIBRARY, or put "
                  + _LIBRARY_NAME + " in the folder of the iocp package")


def load(path=None):
    """The ``Library`` at ``path`` (default: $IOCP_LIBRARY, next to this file, then the system's
    search path), loaded once per process and never unloaded: its threads must not outlive it."""
    path = os.path.realpath(path) if path else _default_path()
    with _libraries_lock:
        if path not in _libraries:
            _libraries[path] = Library(path)
        return _libraries[path]


class IOCPError(Exception):
    """A start that failed: ``code`` is the library's result, ``log`` the lines of that start."""

    def __init__(self, code, log):
        self.code = code
        self.log = list(log)
        detail = self.log[-1] if self.log else "no log line"
        super().__init__(f"the server did not start ({code}): {detail}")


@dataclasses.dataclass(frozen=True)
class Event:
    """What one callback reported.

    kind: "log", "end" (the end-of-log call), "connect", "recv", "send" or "disconnect".
    text: the log line. socket, address, port (host byte order): the client. data: the bytes
    received. length: the byte count of a receive or a send.
    """

    kind: str
    text: str = None
    socket: int = None
    address: str = None
    port: int = None
    data: bytes = None
    length: int = None


_running_servers = set()


class Server:
    """One run of the library's server with handlers and a record of its events.

    Override ``on_log``, ``on_connect``, ``on_recv``, ``on_send``, ``on_disconnect`` (each runs
    after the event is recorded, on a server thread). An exception in a handler is printed and
    kept in ``errors``; it never reaches the library.

    ``record_events`` is how many of the latest events the record keeps (the oldest go first):
    ``RECORD_EVENTS`` by default or for True, None for all of them, 0 or False for none but the
    end-of-log event.
    """

    def __init__(self, port, workers=2, survival_ms=MIN_SURVIVAL_TIME, library=None,
                 record_events=RECORD_EVENTS):
        self.port = port
        self.workers = workers
        self.survival_ms = survival_ms
        self.library = library if isinstance(library, Library) else load(library)
        if record_events is True:
            record_events = RECORD_EVENTS
        self.record_events = record_events
        self.errors = []
        self._events = collections.deque(
            maxlen=None if record_events is None else max(int(record_events), 1))
        self._changed = threading.Condition()
        self._ended = threading.Event()
        self._ended.set()
        self._start_log = None  # the lines of a start in progress, for its IOCPError
        self._callbacks = (LogCallback(self._log), ConnectCallback(self._connect),
                           RecvCallback(self._recv), SendCallback(self._send),
                           DisconnectCallback(self._disconnect))

    # ---- handlers to override; server threads -------------------------------------------------

    def on_log(self, text):
        pass

    def on_connect(self, sock, address, port):
        pass

    def on_recv(self, sock, data):
        pass

    def on_send(self, sock, length):
        pass

    def on_disconnect(self, sock, address, port):
        pass

    # ---- start and stop -----------------------------------------------------------------------

    def start(self):
        """Starts the server on the calling thread; raises IOCPError when the start fails."""
        self._ended.clear()
        self._start_log = []
        self.library.set_callbacks(*self._callbacks)
        code = self.library.startup(self.port, self.workers, self.survival_ms)
        lines, self._start_log = self._start_log, None
        if code != 0:
            if "Job thread successfully started." in lines:
                self._ended.wait(10)  # the start's own drain ends with the end-of-log call
            else:
                self._ended.set()
            raise IOCPError(code, lines)
        _running_servers.add(self)
        return self

    def request_stop(self):
        """Asks for the stop and returns at once; also safe inside a handler."""
        self.library.shutdown()

    def stop(self, timeout=20.0):
        """Asks for the stop and waits for the end-of-log call; not from inside a handler."""
        if self._ended.is_set():
            return
        self.library.shutdown()
        if not self._ended.wait(timeout):
            raise TimeoutError(f"the server did not end its log within {timeout} s")

    @property
    def running(self):
        return not self._ended.is_set()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

    # ---- requests: queued, their outcome shows in the events ----------------------------------

    def send(self, sock, data):
        self.library.send(sock, _block(data))

    def send_all(self, data):
        self.library.send_all(_block(data))

    def disconnect(self, sock):
        self.library.disconnect(sock)

    def disconnect_all(self):
        self.library.disconnect(INVALID_SOCKET, all_clients=True)

    @property
    def client_count(self):
        return self.library.client_count()

    @property
    def last_socket(self):
        return self.library.last_socket()

    # ---- the record of events -----------------------------------------------------------------

    def events(self, kind=None):
        with self._changed:
            return [e for e in self._events if kind is None or e.kind == kind]

    def logs(self):
        return [e.text for e in self.events("log")]

    def clear_events(self):
        with self._changed:
            self._events.clear()

    def wait_until(self, condition, timeout=10.0):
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

    def wait_for(self, kind, match=None, timeout=10.0):
        """The first recorded event of ``kind`` for which ``match(event)`` holds, waiting for it."""
        found = []

        def condition(events):
            found[:] = [e for e in events if e.kind == kind and (match is None or match(e))][:1]
            return bool(found)

        self.wait_until(condition, timeout)
        return found[0]

    # ---- trampolines: server threads ----------------------------------------------------------

    def _record(self, event, handler, *args):
        if self.record_events != 0 or event.kind == "end":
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

    def _log(self, text, length):
        if not text:
            self._record(Event("end"), None)
            _running_servers.discard(self)
            self._ended.set()
            return
        line = ctypes.string_at(text, length).decode("latin-1")
        start_log = self._start_log
        if start_log is not None:
            start_log.append(line)
        self._record(Event("log", text=line), self.on_log, line)

    def _connect(self, sock, address, port):
        address, port = address.decode("ascii"), socket.ntohs(port & 0xFFFF)
        self._record(Event("connect", socket=sock, address=address, port=port),
                     self.on_connect, sock, address, port)

    def _recv(self, sock, data, length):
        block = ctypes.string_at(data, length)  # the library clears its buffer after the call
        self._record(Event("recv", socket=sock, data=block, length=length),
                     self.on_recv, sock, block)

    def _send(self, sock, length):
        self._record(Event("send", socket=sock, length=length), self.on_send, sock, length)

    def _disconnect(self, sock, address, port):
        address, port = address.decode("ascii"), socket.ntohs(port & 0xFFFF)
        self._record(Event("disconnect", socket=sock, address=address, port=port),
                     self.on_disconnect, sock, address, port)


def _block(data):
    """One send: 1 to MAX_BUFFER_SIZE bytes (the library would refuse others in its log only)."""
    data = bytes(data)
    if not 0 < len(data) <= MAX_BUFFER_SIZE:
        raise ValueError(f"a send carries 1 to {MAX_BUFFER_SIZE} bytes, not {len(data)}")
    return data


@atexit.register
def _stop_running_servers():
    # Server threads calling into a finalizing interpreter would crash the process.
    for server in list(_running_servers):
        try:
            server.stop(timeout=5.0)
        except Exception:  # noqa: BLE001 - the process ends either way
            traceback.print_exc()
