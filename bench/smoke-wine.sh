#!/usr/bin/env bash
# smoke-wine.sh BUILD_DIR: the wine runner's machinery (bench/run-wine.sh) on one short case: the
# Windows build of the echo host and the plain Winsock echo, in a wine session of their own,
# driven by the load generator of BUILD_DIR; the Win64 build under wine64 where 32-bit programs
# cannot run, said so. Checks the rows; no speed figures.
set -euo pipefail
export BENCH_BUILD=$1 MAX_ROUNDS=1
source "$(dirname "$0")/common.sh"
bench_args --smoke
work=$(mktemp -d)
trap 'end_of_run; rm -rf "$work"' EXIT

choose_windows_build
build_windows_bench
results_in "$work/results" wine.jsonl
wine_up
wine_servers
measure pingpong-1-64 iocp-wine winsock-wine
python3 - "$RESULTS" <<'PY' || { echo "smoke-wine: the rows are not as run" >&2; exit 1; }
import json, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
assert sorted(r["server"] for r in rows) == ["iocp-wine", "winsock-wine"], rows
for r in rows:
    assert "error" not in r and r["msgs_per_s"] > 0 and r["server_cpu_pct"] > 0, r
PY
echo "smoke-wine: the ${WIN_BITS}-bit echo host and the plain Winsock echo served under $WINE"
