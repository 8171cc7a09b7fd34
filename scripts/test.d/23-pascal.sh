# The Delphi-style host of hosts/pascal, compiled with Free Pascal in Delphi mode (warnings are
# errors) and linked with the native build's libIOCP.so, driven by loopback clients; then a host's
# tests on the test kit (libIOCPtest.so).
source "$(dirname "$0")/../lib.sh"
need fp-compiler fp-units-rtl fp-units-fcl python3
build_native >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bin="$ROOT/build/native/bin"
fpc -Mdelphi -Sew -vw -l- -FU"$work" -FE"$work" -Fu"$ROOT/hosts/pascal" -Fl"$bin" \
    "$ROOT/hosts/pascal/echohost.dpr" >"$work/fpc.log" || {
    cat "$work/fpc.log" >&2
    exit 1
}
LD_LIBRARY_PATH="$bin" /usr/bin/python3 "$ROOT/tests/hosts/drive_echo.py" --seconds 2 \
    --bare-port -- "$work/echohost"

# A host's tests of docs/testing-hosts.md, with the unit IOCP bound to the test kit.
mkdir "$work/kit"
fpc -Mdelphi -dIOCP_TESTKIT -Sew -vw -l- -FU"$work/kit" -FE"$work/kit" -Fu"$ROOT/hosts/pascal" \
    -Fu"$ROOT/hosts/testing/pascal" -Fl"$bin" "$ROOT/hosts/testing/pascal/hosttests.dpr" \
    >"$work/kit/fpc.log" || {
    cat "$work/kit/fpc.log" >&2
    exit 1
}
LD_LIBRARY_PATH="$bin" timeout 60 "$work/kit/hosttests"
