#!/usr/bin/env bash
# quiet_trace.sh LIBDIR [LINES]: builds quiet_trace.c against LIBDIR/libIOCP.so, runs it under
# strace -f with no tracer attached to the module, and counts the system calls that the job
# thread makes among its LINES trace lines (2000): those between the host's first and last
# marker, the markers left out. Passes when there are none; otherwise names them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lib=$(cd "$1" && pwd)
lines=${2:-2000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cc -O2 -Wall -Wextra -Werror -I "$here/../../include" "$here/quiet_trace.c" \
    -o "$work/quiet_trace" -L "$lib" -lIOCP -Wl,-rpath,"$lib" -lpthread
strace -f -qq -o "$work/calls" "$work/quiet_trace" "$lines" >/dev/null

# strace -f writes "TID name(args) = result"; a call that another thread's interrupts is cut
# into "TID name(args <unfinished ...>" and "TID <... name resumed> ...": counted once.
read -r markers among names < <(awk '
    $2 ~ /^(<\.\.\.|\+\+\+|---)/ { next }
    { name = $2; sub(/\(.*/, "", name) }
    name == "getppid" && marker == "" { marker = $1 }
    $1 != marker { next }
    name == "getppid" {
        markers++; among += pending; pending = 0
        if (length(names) < 120) names = names between
        between = ""
        next
    }
    markers > 0 { pending++; between = between " " name }
    END { print markers + 0, among + 0, names }' "$work/calls")

if [ "$markers" -ne "$lines" ]; then
    echo "quiet_trace: $markers marked lines in the job thread, $lines wanted" >&2
    exit 1
fi
if [ "$among" -ne 0 ]; then
    echo "quiet_trace: the job thread made $among system calls among $lines trace lines" \
        "($(awk -v a="$among" -v n="$((lines - 1))" 'BEGIN { printf "%.2f", a / n }') a line): $names ..." >&2
    exit 1
fi
echo "quiet_trace: $lines trace lines, no system call of the job thread among them"
