#!/usr/bin/env bash
# run-wine.sh [--quick]: the echo cases of run-all.sh against the Windows build of the echo host
# (build/mingw32/bin/echo.exe, or WINE_BUILD/bin/echo.exe) running under wine, next to the
# native echo host in the same run, alternately. No goal applies: wine's completion ports and
# sockets are a layer of their own over Linux. Appends to build/bench/results/wine.jsonl, which
# bench/report.py shows; run bench/run-all.sh first (it builds the load generator).
source "$(dirname "$0")/../scripts/lib.sh"
RUN_MS=3000 WARM_MS=500 ROUNDS=3
[ "${1:-}" = --quick ] && RUN_MS=500 WARM_MS=100 ROUNDS=1
need wine iproute2 util-linux

SERVER_CPUS=${SERVER_CPUS:-2,3}
LOAD_CPUS=${LOAD_CPUS:-4-7}
LOAD_THREADS=${LOAD_THREADS:-4}
IOCP_WORKERS=${IOCP_WORKERS:-2}
EXE=${WINE_BUILD:-$ROOT/build/mingw32}/bin/echo.exe
BIN=$ROOT/build/bench/bin
OUT=$ROOT/build/bench/results
[ -f "$EXE" ] || { echo "run-wine: no $EXE: build the mingw32 preset first" >&2; exit 1; }
[ -x "$BIN/loadgen" ] || { echo "run-wine: run bench/run-all.sh first" >&2; exit 1; }
mkdir -p "$OUT"
RESULTS=$OUT/wine.jsonl
: >"$RESULTS"
export WINEDEBUG=-all
PORT=$((12000 + RANDOM % 16000))  # below the ephemeral range

start() {
    PORT=$((PORT + 1))
    if [ "$1" = iocp-wine ]; then
        taskset -c "$SERVER_CPUS" wine "$EXE" --port "$PORT" --quiet --workers "$IOCP_WORKERS" \
            >"$OUT/wine-$PORT.log" 2>&1 &
    else
        taskset -c "$SERVER_CPUS" "$BIN/echo" --port "$PORT" --quiet --workers "$IOCP_WORKERS" \
            >"$OUT/native-$PORT.log" 2>&1 &
    fi
    SERVER_PID=$!
    for _ in $(seq 600); do  # wine may take a while to come up the first time
        ss -Hltn "sport = :$PORT" | grep -q LISTEN && return 0
        kill -0 "$SERVER_PID" 2>/dev/null || break
        sleep 0.05
    done
    echo "run-wine: $1 did not start" >&2
    exit 1
}

stop() {
    kill -TERM "$SERVER_PID" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$SERVER_PID" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
}

run_case() {
    local case=$1
    shift
    for round in $(seq "$ROUNDS"); do
        for server in iocp-wine iocp-native; do
            start "$server"
            local out
            out=$(taskset -c "$LOAD_CPUS" "$BIN/loadgen" --port "$PORT" --server-pid "$SERVER_PID" \
                --threads "$LOAD_THREADS" --duration-ms "$RUN_MS" --warmup-ms "$WARM_MS" "$@" \
                2>&1) || true
            stop
            python3 "$ROOT/bench/record.py" "$case" "$server" "$round" "$out" >>"$RESULTS"
            echo "$case $server #$round: $out" | cut -c1-150
        done
    done
}

for conns in 1 16 256; do
    run_case "pingpong-$conns-64" --mode pingpong --conns "$conns" --size 64
done
run_case stream-16-1024 --mode stream --conns 16 --size 1024 --window 16
echo "run-wine: wrote $RESULTS"
