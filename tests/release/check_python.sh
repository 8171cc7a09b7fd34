# check_python.sh PACKAGES VERSION: the Python binding's sdist and wheel of scripts/release.
# - the sdist holds the package, its tests, LICENSE and the version and licence in PKG-INFO;
# - the wheel holds the package with the library and the test kit (iocp.testing), is tagged for any Python 3 on this platform,
#   names the licence; installed offline into a fresh virtual environment outside the tree, it
#   echoes through its bundled library;
# - the sdist installs with pip outside the tree (Debian's setuptools, no build isolation).
set -euo pipefail
packages=$(realpath "$1") version=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
sdist="$packages/python/iocp-$version.tar.gz"
wheel="$packages/python/iocp-$version-py3-none-linux_$(uname -m).whl"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" # not the tree: its iocp package must not shadow the installed one

fail() {
    echo "check_python: $*" >&2
    exit 1
}
# holds NAME LISTING PATH...: each PATH is a line of LISTING.
holds() {
    local name=$1 listing=$2 path
    shift 2
    for path in "$@"; do
        grep -qxF -- "$path" <<<"$listing" || fail "$name lacks $path"
    done
}
# metadata TEXT: the licence fields of a PKG-INFO or METADATA text, checked.
metadata() {
    grep -qx "Version: $version" <<<"$1" || fail "the metadata is not of version $version"
    grep -qx "License: MIT" <<<"$1" || fail "the metadata names no MIT licence"
    grep -qx "Classifier: License :: OSI Approved :: MIT License" <<<"$1" ||
        fail "the metadata has no licence classifier"
}
install() {
    "$1/bin/python" -m pip install -q --no-index --disable-pip-version-check "${@:2}"
}

echo "-- $(basename "$sdist")"
top="iocp-$version"
holds "$(basename "$sdist")" "$(tar -tzf "$sdist")" "$top/iocp/__init__.py" "$top/LICENSE" \
    "$top/PKG-INFO" "$top/setup.py" "$top/pyproject.toml" "$top/tests/test_iocp.py"
if tar -tzf "$sdist" | grep libIOCP >/dev/null; then fail "the sdist holds a library"; fi
metadata "$(tar -xzOf "$sdist" "$top/PKG-INFO")"

echo "-- $(basename "$wheel")"
info="iocp-$version.dist-info"
holds "$(basename "$wheel")" "$(unzip -Z1 "$wheel")" iocp/__init__.py iocp/libIOCP.so \
    iocp/testing.py iocp/libIOCPtest.so \
    "$info/LICENSE" "$info/METADATA" "$info/WHEEL"
metadata "$(unzip -p "$wheel" "$info/METADATA")"
unzip -p "$wheel" "$info/WHEEL" | grep -qx "Root-Is-Purelib: false" || fail "the wheel claims to be pure"
unzip -q "$wheel" iocp/libIOCP.so -d "$work/wheel"
readelf -d "$work/wheel/iocp/libIOCP.so" | grep 'Library soname: \[libIOCP.so.0\]' >/dev/null ||
    fail "the wheel's library is not libIOCP.so.0"

/usr/bin/python3 -m venv "$work/venv"
install "$work/venv" "$wheel"
site=$("$work/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
env -u IOCP_LIBRARY "$work/venv/bin/python" "$root/bindings/python/tests/installed_echo.py" \
    "$site/iocp/libIOCP.so"
kit=$(env -u IOCP_TESTKIT "$work/venv/bin/python" -c \
    'from iocp import testing; k = testing.TestKit(); print(k.library.path, k.version)')
[ "$kit" = "$site/iocp/libIOCPtest.so 1" ] || fail "iocp.testing loads '$kit', not the bundled kit"
echo "iocp.testing loads the wheel's kit: $kit"

echo "-- $(basename "$sdist") installed with pip"
/usr/bin/python3 -m venv --system-site-packages "$work/from-sdist"
install "$work/from-sdist" --no-build-isolation "$sdist"
[ "$("$work/from-sdist/bin/python" -c 'import importlib.metadata as m; print(m.version("iocp"))')" = \
    "$version" ] || fail "the sdist installed another version"
echo "the sdist built and installed iocp $version outside the tree"
