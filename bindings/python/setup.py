"""The binding's version is the library's: project(IOCP VERSION ...) of the tree's CMakeLists.txt."""
import pathlib
import re

from setuptools import setup

CMAKELISTS = pathlib.Path(__file__).resolve().parents[2] / "CMakeLists.txt"


def library_version():
    match = re.search(r"^project\(IOCP VERSION ([0-9][0-9.]*)", CMAKELISTS.read_text(), re.M)
    if not match:
        raise SystemExit(f"no project(IOCP VERSION ...) in {CMAKELISTS}")
    return match.group(1)


setup(version=library_version())
