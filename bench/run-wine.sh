#!/usr/bin/env bash
# run-wine.sh [--quick] [--rounds N]: the Windows build of the echo host (mingw-w64, i686; x86_64
# under wine64 where 32-bit programs cannot run) under wine, next to a plain Winsock
# completion-port echo (bench/peers/echo_winsock.cpp) under the same wine, alternately, pinned as
# in run-all.sh: what the library costs apart from what wine costs. Both run in a wine session of their own whose wineserver is pinned with them and
# counted in their CPU time. Writes build/bench/results/wine.jsonl and wine.json, which
# bench/report.py shows; bench/run-all.sh runs it.
source "$(dirname "$0")/common.sh"
bench_args "$@"
[ ${#ARGS_LEFT[@]} -eq 0 ] || { echo "usage: run-wine.sh [--quick] [--rounds N]" >&2; exit 2; }
need_wine
need iproute2 util-linux

build_bench
choose_windows_build
build_windows_bench
results_in "$BUILD/results" wine.jsonl
machine_facts "$OUT/wine.json" "wine=$("$WINE" --version)" "windows_bits=$WIN_BITS"

wine_up
wine_servers

for case in pingpong-{1,16}-{64,1024} pingpong-256-64 stream-16-1024; do
    measure "$case" iocp-wine winsock-wine
done
echo "run-wine: wrote $RESULTS"
