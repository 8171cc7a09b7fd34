#!/usr/bin/env bash
# run-all.sh [--quick] [--rounds N]: builds the library, its hosts, the load generator and the
# peer servers (Release, build/bench), runs the whole benchmark matrix, the Windows build under
# wine (bench/run-wine.sh, when mingw-w64 and wine are here), the growth with server CPUs
# (bench/scaling.sh, with 8 CPUs or more) and the profile (bench/profile.sh), and writes
# docs/performance.md and docs/performance.png.
#
# Every server runs pinned to SERVER_CPUS and every load generator to LOAD_CPUS (taskset), the
# same for all servers. Each case runs every server in turn, round after round, so that a
# change of the machine's state during the run touches all of them alike; the report takes the
# median of the rounds. Settings: bench/common.sh (WINE_BITS=64: the Win64 build under wine),
# and WINE_ROUNDS (5): the rounds of the wine cases, whose runs spread more than the native ones.
source "$(dirname "$0")/common.sh"
bench_args "$@"
[ ${#ARGS_LEFT[@]} -eq 0 ] || { echo "usage: run-all.sh [--quick] [--rounds N]" >&2; exit 2; }

WINE_ROUNDS=${WINE_ROUNDS:-5}
build_bench
rm -rf "$BUILD/results"
results_in "$BUILD/results"
machine_facts "$OUT/machine.json"

for case in pingpong-{1,16,256}-{64,1024} stream-16-1024 stall-16-64 stall-idle idle-1000 \
    idle-10000; do
    measure "$case" iocp asio libuv epoll epoll-mt
done
measure http http-hello nginx

quick_flag=()
[ $QUICK -eq 1 ] && quick_flag=(--quick)
if windows_available; then
    bash "$BENCH/run-wine.sh" "${quick_flag[@]}" --rounds "$WINE_ROUNDS"
else
    echo "run-all: no mingw-w64 or no wine (scripts/test.d/40-windows.sh installs them):" \
        "the Windows build is not measured" >&2
fi
bash "$BENCH/scaling.sh" "${quick_flag[@]}" --rounds "$ROUNDS"
bash "$BENCH/profile.sh" "${quick_flag[@]}"
"$PYTHON" "$BENCH/report.py" "$OUT" "$ROOT/docs"
echo "run-all: wrote docs/performance.md and docs/performance.png"
