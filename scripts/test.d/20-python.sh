# The Python binding against the native build, with socat and netcat as outside clients; its
# type hints checked as py.typed promises them; python -m iocp driven as the example hosts are.
source "$(dirname "$0")/../lib.sh"
need python3-pytest python3-mypy socat netcat-openbsd
build_native
export IOCP_LIBRARY="$ROOT/build/native/bin/libIOCP.so"
export IOCP_TESTKIT="$ROOT/build/native/bin/libIOCPtest.so"
# Debian's interpreter, where python3-pytest lives (a python3 earlier on PATH may lack it).
counted pytest_counts timeout 600 /usr/bin/python3 -m pytest -q -rxX -p no:cacheprovider \
    "$ROOT/bindings/python/tests" || PART_STATUS=1
# The host's tests of docs/testing-hosts.md, on the test kit.
counted pytest_counts env PYTHONPATH="$ROOT/bindings/python" timeout 120 /usr/bin/python3 -m pytest \
    -q -rxX -p no:cacheprovider "$ROOT/hosts/testing/python" || PART_STATUS=1
check "the binding's type hints (mypy --strict)" \
    /usr/bin/python3 -m mypy --strict --cache-dir=/dev/null "$ROOT/bindings/python/iocp"
check "python -m iocp" env PYTHONPATH="$ROOT/bindings/python" timeout 300 \
    /usr/bin/python3 "$ROOT/tests/hosts/drive_echo.py" --stop signal -- /usr/bin/python3 -m iocp
end_part
