# The Python binding against the native build, with socat and netcat as outside clients.
source "$(dirname "$0")/../lib.sh"
need python3-pytest socat netcat-openbsd
build_native
export IOCP_LIBRARY="$ROOT/build/native/bin/libIOCP.so"
# Debian's interpreter, where python3-pytest lives (a python3 earlier on PATH may lack it).
counted pytest_counts timeout 600 /usr/bin/python3 -m pytest -q -rxX -p no:cacheprovider \
    "$ROOT/bindings/python/tests"
