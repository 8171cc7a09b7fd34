#!/usr/bin/env bash
# compare.sh [--quick] [--rounds N] [--cases CASE,...] [--syscalls] A B: two builds of the
# library against each other, with the same hosts (build/bench, of this tree) loading one or the
# other (--module), and the epoll loop and epoll-mt (nginx for http) as the reference, all in
# turn and pinned as in run-all.sh. A and B are each a libIOCP.so, or a git revision, which is
# checked out with `git worktree add` under build/compare, built (Release, the library only) and
# the checkout removed again; the build stays for the next comparison.
#
# --syscalls: after the timed rounds of each loaded case, as many rounds again, the servers in
# turn, with the load generator counting the server's system calls and futex calls
# (counted.jsonl). Counting slows a server down, so those rounds give only the figures per
# message of the calls; every other figure is of the timed rounds.
#
# Writes build/bench/compare/compare.md and prints it: for every case each build's figures and
# B over A, taken round by round. Cases are those of run-all.sh (bench/common.sh's load_of, and
# http); by default the ping-pong and streaming cases, http and the idle ones.
source "$(dirname "$0")/common.sh"
bench_args "$@"
CASES="pingpong-1-64,pingpong-1-1024,pingpong-16-64,pingpong-16-1024,pingpong-256-64"
CASES+=",pingpong-256-1024,stream-16-1024,http,idle-1000,stall-idle"
SPECS=()
SYSCALLS=0
set -- "${ARGS_LEFT[@]}"
while [ $# -gt 0 ]; do
    case $1 in
        --cases) CASES=$2; shift ;;
        --syscalls) SYSCALLS=1 ;;
        *) SPECS+=("$1") ;;
    esac
    shift
done
if [ ${#SPECS[@]} -ne 2 ]; then
    echo "usage: compare.sh [--quick] [--rounds N] [--cases CASE,...] [--syscalls] A B" \
        "(each a libIOCP.so or a git revision)" >&2
    exit 2
fi

# module_of SPEC: the path of the library that SPEC names, built first if it is a revision.
module_of() {
    if [ -f "$1" ]; then
        realpath "$1"
        return
    fi
    local sha
    sha=$(git -C "$ROOT" rev-parse --verify --quiet "$1^{commit}") ||
        { echo "compare: $1 is neither a file nor a revision" >&2; exit 2; }
    local build=$ROOT/build/compare/$sha src=$ROOT/build/compare/src-$sha
    if [ ! -f "$build/bin/libIOCP.so" ]; then
        echo "compare: building $1 ($sha) in $build" >&2
        # A checkout that an interrupted comparison left behind goes first.
        git -C "$ROOT" worktree remove --force "$src" 2>/dev/null || true
        git -C "$ROOT" worktree add --detach "$src" "$sha" >/dev/null
        cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DIOCP_BUILD_TESTS=OFF \
            >/dev/null
        cmake --build "$build" -j"$JOBS" --target IOCP >/dev/null
        git -C "$ROOT" worktree remove --force "$src"
    fi
    echo "$build/bin/libIOCP.so"
}

build_bench
if [ $SYSCALLS -eq 1 ] && ! why=$(can_count); then
    echo "compare: --syscalls: the load generator cannot count here: $why" >&2
    exit 1
fi
MODULE_A=$(module_of "${SPECS[0]}")
MODULE_B=$(module_of "${SPECS[1]}")
rm -rf "$BUILD/compare"
results_in "$BUILD/compare" counted.jsonl
COUNTED=$RESULTS
results_in "$BUILD/compare"
TIMED=$RESULTS
machine_facts "$OUT/machine.json" "a=${SPECS[0]}" "b=${SPECS[1]}" "module_a=$MODULE_A" \
    "module_b=$MODULE_B"
SERVER_CMD["A"]="${SERVER_CMD[iocp]} --module $MODULE_A"
SERVER_CMD["B"]="${SERVER_CMD[iocp]} --module $MODULE_B"
SERVER_CMD["http-A"]="${SERVER_CMD[http-hello]} --module $MODULE_A"
SERVER_CMD["http-B"]="${SERVER_CMD[http-hello]} --module $MODULE_B"

IFS=, read -r -a cases <<<"$CASES"
for case in "${cases[@]}"; do
    servers=(A B epoll epoll-mt)
    [ "$case" = http ] && servers=(http-A http-B nginx)
    measure "$case" "${servers[@]}"
    # An idle case has no messages to count the calls by.
    if [ $SYSCALLS -eq 1 ] && [[ $case != *idle* ]]; then
        RESULTS=$COUNTED
        measure "$case" "${servers[@]}" -- --count-syscalls 1
        RESULTS=$TIMED
    fi
done
python3 "$BENCH/compare.py" "$OUT" >"$OUT/compare.md"
cat "$OUT/compare.md"
