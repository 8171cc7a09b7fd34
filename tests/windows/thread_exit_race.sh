#!/usr/bin/env bash
# thread_exit_race.sh [BUILD_DIR [RUNS [PARALLEL [THREADS]]]]: runs thread_exit_race.exe of a
# Windows build (build/mingw64 unless told) RUNS times (600), PARALLEL at a time (15), in the
# build's wine prefix, in each of its modes (first, later, wait), and prints how many runs of
# each mode ended with which Linux status: 0 a clean end, 139 SIGSEGV, 137 the wine server's
# SIGKILL of a process still there a second after its last thread ended. Each run has a
# directory of its own under BUILD_DIR/thread_exit_race, where a core file lands if `ulimit -c`
# allows it.
set -u
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build/mingw64}" && pwd)
runs=${2:-600}
parallel=${3:-15}
threads=${4:-16}

exe=$build/bin/thread_exit_race.exe
[ -f "$exe" ] || { echo "thread_exit_race: no $exe: build that preset first" >&2; exit 1; }
loader=wine
grep -q 'mingw-x86_64.cmake' "$build/CMakeCache.txt" && loader=wine64
out=$build/thread_exit_race
rm -rf "$out"
mkdir -p "$out"

# run_once DIR STATUSES ARGS...: one run with ARGS in DIR, its Linux status appended to STATUSES.
run_once() {
    local dir=$1 statuses=$2
    shift 2
    mkdir -p "$dir"
    (cd "$dir" && "$here/../../cmake/wine-run" "$loader" "$build/wineprefix" "$exe" "$@" \
        >out 2>err)
    echo $? >>"$statuses"
}

# All runs of the mode $1, then the count of each status.
run_mode() {
    local statuses=$out/$1.status i
    : >"$statuses"
    for ((i = 1; i <= runs; i++)); do
        while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n; done
        run_once "$out/$1/$i" "$statuses" "$threads" "$1" &
    done
    wait
    echo "thread_exit_race $threads $1: $(sort -n "$statuses" | uniq -c |
        awk '{printf "%s%d run(s) with status %s", (NR > 1 ? ", " : ""), $1, $2}')"
}

for mode in first later wait; do run_mode "$mode"; done
