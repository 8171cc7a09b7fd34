"""The test kit for hosts' tests: the library's test module with a clock to move and failures
on demand, through ctypes (IOCPtest.h is the C declaration of the same set).

The kit is a module of its own (``libIOCPtest.so``, ``IOCPtest.dll``) that behaves exactly as the
library and logs the same lines, and can be told to freeze its clock, move it forward, and make
the next calls of a system call fail. A host's tests run their ``iocp.Server`` on it::

    import iocp
    from iocp import testing

    with testing.kit() as kit:                 # undoes every setting at its end
        kit.freeze_clock()
        with MyHost(port, library=kit.library) as host:
            ...                                # a client connects and stays silent
            kit.advance_clock(host.survival_ms + 1)
            host.wait_for("disconnect", timeout=1)

Never ship the kit or load it in a product: any code of the process could make it fail.
"""

from __future__ import annotations

import contextlib
import ctypes
import sys
from typing import Iterator, Optional

from . import Library, _Loader, _module_path, load

__all__ = ["TestKit", "kit", "VERSION", "ACCEPT", "ALLOC", "ASSOCIATE", "RECV", "SEND",
           "CLOCK_STEP_MS"]

# The version of the set that this module speaks: HX_IOCPTEST_VERSION.
VERSION = 1
# The calls that ``TestKit.fail`` makes fail (HX_IOCPTEST_*).
ASSOCIATE = 2  # associating an admitted client's socket with the port
ACCEPT = 6     # accepting a connection: the peer is dropped unadmitted
ALLOC = 8      # allocating the record of a client being admitted
RECV = 9       # posting a client's receive
SEND = 10      # posting a send
# A move of the frozen clock is seen within this many milliseconds.
CLOCK_STEP_MS = 10

_E_CALL = -101
_E_COUNT = -102
_E_NOTFROZEN = -103

_KIT_NAME = "IOCPtest.dll" if sys.platform == "win32" else "libIOCPtest.so"
_SET = {
    "HX_IOCPTEST_GETVERSION": [],
    "HX_IOCPTEST_FREEZECLOCK": [ctypes.c_uint],
    "HX_IOCPTEST_ADVANCECLOCK": [ctypes.c_uint],
    "HX_IOCPTEST_RELEASECLOCK": [],
    "HX_IOCPTEST_FAIL": [ctypes.c_int, ctypes.c_uint, ctypes.c_int],
    "HX_IOCPTEST_LIMITWAITINGSENDS": [ctypes.c_uint],
    "HX_IOCPTEST_RESET": [],
}


def default_path() -> str:
    """$IOCP_TESTKIT, else the kit in the folder of this package (the wheel bundles it)."""
    return _module_path("IOCP_TESTKIT", _KIT_NAME, "IOCP test kit")


class TestKit:
    """The loaded kit: ``library`` is its ``iocp.Library``, for ``iocp.Server(library=...)``;
    the methods are the kit's settings, each the module's for every thread until undone."""

    __test__ = False  # not a test class, whatever pytest makes of the name

    def __init__(self, path: Optional[str] = None) -> None:
        """Loads the kit at ``path`` (default: ``default_path()``) once per process."""
        self.library: Library = load(path or default_path())
        dll = _Loader(self.library.path)  # the same module, with the kit's own exports
        for name, argtypes in _SET.items():
            fn = getattr(dll, name)
            fn.argtypes = argtypes
            fn.restype = ctypes.c_int
        self._dll = dll
        self.version = int(dll.HX_IOCPTEST_GETVERSION())
        if self.version < VERSION:
            raise OSError(f"{self.library.path} is version {self.version} of the test kit, "
                          f"not {VERSION} or later")

    def freeze_clock(self, ticks: int = 1000) -> None:
        """The library's tick clock reads ``ticks`` until moved or released. Freeze it before
        the clients connect: a client's silence counts from the clock at its admission."""
        self._dll.HX_IOCPTEST_FREEZECLOCK(ticks & 0xFFFFFFFF)

    def advance_clock(self, milliseconds: int) -> None:
        """Moves the frozen clock forward; a client whose silence it takes past the survival
        time is dropped within CLOCK_STEP_MS. RuntimeError if the clock is not frozen."""
        if not 0 <= milliseconds <= 0xFFFFFFFF:
            raise ValueError(f"the clock moves 0 to 2**32-1 ms forward, not {milliseconds}")
        if self._dll.HX_IOCPTEST_ADVANCECLOCK(milliseconds) == _E_NOTFROZEN:
            raise RuntimeError("the clock is not frozen: call freeze_clock first")

    def release_clock(self) -> None:
        """The clock runs again as the system's."""
        self._dll.HX_IOCPTEST_RELEASECLOCK()

    def fail(self, call: int, code: int, count: int = 1) -> None:
        """The next ``count`` calls of ``call`` (ACCEPT, ALLOC, ASSOCIATE, RECV, SEND) fail
        with the system error ``code`` (10054: a connection reset); 0 disarms the call."""
        result = self._dll.HX_IOCPTEST_FAIL(call, code & 0xFFFFFFFF, count)
        if result == _E_CALL:
            raise ValueError(f"no call {call} to fail: ACCEPT, ALLOC, ASSOCIATE, RECV or SEND")
        if result == _E_COUNT:
            raise ValueError(f"a count of calls is 0 or more, not {count}")

    def limit_waiting_sends(self, limit: int) -> None:
        """The bytes that may wait behind a client's send in flight, 0: the library's own."""
        self._dll.HX_IOCPTEST_LIMITWAITINGSENDS(limit)

    def reset(self) -> None:
        """Undoes every setting: the clock runs, no call fails, the bound is the library's."""
        self._dll.HX_IOCPTEST_RESET()

    def __enter__(self) -> TestKit:
        return self

    def __exit__(self, *exc: object) -> None:
        self.reset()


@contextlib.contextmanager
def kit(path: Optional[str] = None) -> Iterator[TestKit]:
    """The kit, with every setting undone when the block ends (a pytest fixture can yield
    from it)."""
    loaded = TestKit(path)
    loaded.reset()
    try:
        yield loaded
    finally:
        loaded.reset()
