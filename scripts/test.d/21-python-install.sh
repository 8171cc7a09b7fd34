# The Python binding installed with pip from this tree, offline (Debian's setuptools and wheel,
# no build isolation, no index), into a virtual environment. The binding's tests then run
# against the installed module, and the installed module finds the library in its folder.
source "$(dirname "$0")/../lib.sh"
need python3-venv python3-pip python3-setuptools python3-wheel python3-pytest socat netcat-openbsd
build_native >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" # not the tree: its iocp package must not shadow the installed one
fail() {
    echo "21-python-install: $*" >&2
    exit 1
}

/usr/bin/python3 -m venv --system-site-packages "$work/venv"
py="$work/venv/bin/python"
"$py" -m pip install -q --no-index --no-build-isolation --disable-pip-version-check \
    "$ROOT/bindings/python"

module=$("$py" -c 'import iocp; print(iocp.__file__)')
case $module in
"$work/venv/"*) ;;
*) fail "iocp imports from $module, not from the virtual environment" ;;
esac
installed=$("$py" -c 'import importlib.metadata as m; print(m.version("iocp"))')
[ "$installed" = "$(iocp_version)" ] || fail "pip installed version $installed, not $(iocp_version)"
echo "-- iocp $installed installed as $module"

echo "-- the binding's tests, against the installed module"
counted pytest_counts env IOCP_TEST_INSTALLED=1 IOCP_LIBRARY="$ROOT/build/native/bin/libIOCP.so" \
    IOCP_TESTKIT="$ROOT/build/native/bin/libIOCPtest.so" \
    timeout 600 "$py" -m pytest -q -rxX -p no:cacheprovider "$ROOT/bindings/python/tests"

echo "-- python -m iocp, installed"
check "python -m iocp, installed" env IOCP_LIBRARY="$ROOT/build/native/bin/libIOCP.so" \
    timeout 300 /usr/bin/python3 "$ROOT/tests/hosts/drive_echo.py" --stop signal -- "$py" -m iocp

echo "-- the library in the installed package's folder, no IOCP_LIBRARY"
package=$(dirname "$module")
cp "$ROOT/build/native/bin/libIOCP.so" "$package/libIOCP.so"
check "the library in the installed package's folder" env -u IOCP_LIBRARY "$py" \
    "$ROOT/bindings/python/tests/installed_echo.py" "$package/libIOCP.so"

echo "-- the test kit in the installed package's folder, no IOCP_TESTKIT"
cp "$ROOT/build/native/bin/libIOCPtest.so" "$package/libIOCPtest.so"
counted pytest_counts env -u IOCP_TESTKIT timeout 120 "$py" -m pytest -q -rxX -p no:cacheprovider \
    "$ROOT/hosts/testing/python"
end_part
