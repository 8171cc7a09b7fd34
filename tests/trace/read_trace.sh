#!/usr/bin/env bash
# read_trace.sh LIBDIR [LINES]: reads the module's trace with bpftrace from the USDT probe
# iocp:trace while quiet_trace (LINES refusals, 50) runs on LIBDIR/libIOCP.so, and checks that
# every refusal came through whole from the job thread, and a line of the start from the
# host's thread. Needs root (or CAP_BPF) and a kernel that runs BPF programs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lib=$(cd "$1" && pwd)
lines=${2:-50}
work=$(mktemp -d)
tracer=
trap '[ -z "$tracer" ] || kill "$tracer" 2>/dev/null || true; rm -rf "$work"' EXIT

cc -O2 -Wall -Wextra -Werror -I "$here/../../include" "$here/quiet_trace.c" \
    -o "$work/quiet_trace" -L "$lib" -lIOCP -Wl,-rpath,"$lib" -lpthread
# bpftrace attaches to the module's file, so that it sees the host that starts after it (the
# kernel raises the probe's semaphore in every process that maps the module), and ends once it
# has read all the refusals: its BEGIN line says that the probe is attached. A line has at most
# 119 characters; bpftrace copies 64 unless told.
mkfifo "$work/out"
BPFTRACE_STRLEN=128 timeout 30 bpftrace -q -B line -e "
    BEGIN { printf(\"attached\n\"); }
    usdt:$lib/libIOCP.so:iocp:trace {
        printf(\"%s|%s\n\", comm, str(arg0, arg1));
        if (str(arg0, arg1) == \"Error at send, the data is empty.\") {
            @n++;
            if (@n == $lines) { exit(); }
        }
    }" >"$work/out" 2>"$work/errors" &
tracer=$!
exec 3<"$work/out"
if ! read -r -t 30 -u 3 first || [ "$first" != attached ]; then
    echo "read_trace: bpftrace did not attach:" >&2
    cat "$work/errors" >&2
    exit 1
fi
"$work/quiet_trace" "$lines" >/dev/null
cat <&3 >"$work/read"
wait "$tracer" || true
tracer=
got=$(grep -c '^iocp-jobs|Error at send, the data is empty\.$' "$work/read" || true)
if [ "$got" -ne "$lines" ] || ! grep -qx 'quiet_trace|Job thread successfully started\.' "$work/read"; then
    echo "read_trace: $got of $lines refusals read from the job thread; what bpftrace printed:" >&2
    head -20 "$work/read" >&2
    exit 1
fi
echo "read_trace: $got refusals and the start's lines read from iocp:trace; the first lines:"
head -5 "$work/read"
