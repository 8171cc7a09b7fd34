"""The binding's version is the library's: project(IOCP VERSION ...) of the tree's CMakeLists.txt
when built in the tree, the Version of PKG-INFO when built from the sdist, which records it.

A build with the library at iocp/libIOCP.so (scripts/release puts it there) makes a wheel that
bundles it, tagged for this platform and any Python 3: the library is loaded through ctypes, so
it depends on no Python ABI."""
import pathlib
import re

from setuptools import setup

HERE = pathlib.Path(__file__).resolve().parent
CMAKELISTS = HERE.parents[1] / "CMakeLists.txt"
PKG_INFO = HERE / "PKG-INFO"
BUNDLED = HERE / "iocp" / "libIOCP.so"


def library_version():
    if PKG_INFO.exists():
        source, pattern = PKG_INFO, r"^Version: ([0-9][0-9.]*)$"
    else:
        source, pattern = CMAKELISTS, r"^project\(IOCP VERSION ([0-9][0-9.]*)"
    match = re.search(pattern, source.read_text(), re.M) if source.exists() else None
    if not match:
        raise SystemExit(f"no version in {source}: build in the source tree or from the sdist")
    return match.group(1)


def options():
    """setup() options of a build with the bundled library: the package goes to the platform's
    library folder, and the wheel is tagged py3-none-PLATFORM."""
    if not BUNDLED.exists():
        return {}
    from setuptools.dist import Distribution
    from wheel.bdist_wheel import bdist_wheel

    class BinaryDistribution(Distribution):
        def has_ext_modules(self):
            return True

    class PlatformWheel(bdist_wheel):
        def get_tag(self):
            return ("py3", "none", super().get_tag()[2])

    return {"distclass": BinaryDistribution, "cmdclass": {"bdist_wheel": PlatformWheel}}


setup(version=library_version(), **options())
