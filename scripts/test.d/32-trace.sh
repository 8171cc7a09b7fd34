# The Linux debug trace: the module has the USDT probe iocp:trace; with no tracer attached, the
# job thread makes no system call among 2000 trace lines (strace); bpftrace reads the lines of
# a running host. The module is the native build's when that was built with <sys/sdt.h>, or
# else the library alone, built in build/trace.
source "$(dirname "$0")/../lib.sh"
need strace systemtap-sdt-dev bpftrace
build_native

has_probe() { readelf -n "$1/libIOCP.so" | grep -q 'Provider: iocp'; }
lib="$ROOT/build/native/bin"
if ! has_probe "$lib"; then
    # build/native was built before <sys/sdt.h> was there.
    cmake --preset native -S "$ROOT" -B "$ROOT/build/trace" -DIOCP_BUILD_TESTS=OFF \
        -DIOCP_BUILD_EXAMPLES=OFF >/dev/null
    cmake --build "$ROOT/build/trace" -j"$JOBS" --target IOCP >/dev/null
    lib="$ROOT/build/trace/bin"
fi
check probe has_probe "$lib"

if out=$(strace -f -qq -o /dev/null true 2>&1); then
    check quiet_trace "$ROOT/tests/trace/quiet_trace.sh" "$lib"
else
    skipped "the system calls of a trace line (strace cannot run here: ${out##*$'\n'})"
fi
if out=$(timeout 30 bpftrace -e 'BEGIN { exit(); }' 2>&1); then
    check read_trace "$ROOT/tests/trace/read_trace.sh" "$lib"
else
    skipped "the trace read with bpftrace (this machine runs no BPF program: ${out##*$'\n'})"
fi
end_part
