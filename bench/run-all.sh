#!/usr/bin/env bash
# run-all.sh [--quick] [--rounds N]: builds the library, its hosts, the load generator and the
# peer servers (Release, build/bench), runs the whole benchmark matrix and writes
# docs/performance.md and docs/performance.png.
#
# Every server runs pinned to SERVER_CPUS and every load generator to LOAD_CPUS (taskset), the
# same for all servers. Each case runs every server in turn, round after round, so that a
# change of the machine's state during the run touches all of them alike; the report takes the
# median of the rounds. --quick shortens every run to a fraction of a second (a check of the
# suite, not figures to quote).
source "$(dirname "$0")/../scripts/lib.sh"

QUICK=0
ROUNDS=3
while [ $# -gt 0 ]; do
    case $1 in
        --quick) QUICK=1; ROUNDS=1 ;;
        --rounds) ROUNDS=$2; shift ;;
        *) echo "usage: run-all.sh [--quick] [--rounds N]" >&2; exit 2 ;;
    esac
    shift
done

SERVER_CPUS=${SERVER_CPUS:-2,3}
LOAD_CPUS=${LOAD_CPUS:-4-7}
LOAD_THREADS=${LOAD_THREADS:-4}
IOCP_WORKERS=${IOCP_WORKERS:-2}
if [ $QUICK -eq 1 ]; then
    RUN_MS=500 WARM_MS=100 IDLE_MS=2000 WRK_S=1
else
    RUN_MS=3000 WARM_MS=500 IDLE_MS=10000 WRK_S=5
fi

need build-essential cmake pkg-config libasio-dev libuv1-dev nginx-light wrk python3 \
    python3-matplotlib iproute2 util-linux

BUILD=$ROOT/build/bench
BIN=$BUILD/bin
OUT=$BUILD/results
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DIOCP_BUILD_BENCH=ON \
    -DIOCP_BUILD_TESTS=OFF -DIOCP_WERROR=ON >/dev/null
cmake --build "$BUILD" -j"$JOBS" >/dev/null
rm -rf "$OUT"
mkdir -p "$OUT"
RESULTS=$OUT/results.jsonl
: >"$RESULTS"
ulimit -n "$(ulimit -Hn)"

# The command line of each server; PORT is replaced by the port of the run.
declare -A SERVER_CMD=(
    [iocp]="$BIN/echo --port PORT --quiet --workers $IOCP_WORKERS"
    [asio]="$BIN/echo_asio --port PORT"
    [libuv]="$BIN/echo_uv --port PORT"
    [epoll]="$BIN/echo_epoll --port PORT"
    [http-hello]="$BIN/http-hello --port PORT --quiet --workers $IOCP_WORKERS"
    [nginx]="nginx -c $OUT/nginx-PORT.conf"
)
ECHO_SERVERS=(iocp asio libuv epoll)
HTTP_SERVERS=(nginx)
if [ -x "$BIN/http-hello" ]; then HTTP_SERVERS=(http-hello nginx); fi

# Below the ephemeral range (32768 and up), so that no client end holds a port we listen on.
NEXT_PORT=$((12000 + RANDOM % 16000))
SERVER_PID=

# nginx as one process (no master), one worker's worth of work, answering like http-hello.
nginx_config() {
    local port=$1 dir=$OUT/nginx-$1
    mkdir -p "$dir"
    cat >"$OUT/nginx-$port.conf" <<EOF
worker_processes 1;
master_process off;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    client_body_temp_path $dir/body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    keepalive_requests 100000000;
    server {
        listen 127.0.0.1:$port;
        default_type text/plain;
        location / { return 200 "Hello, world\n"; }
    }
}
EOF
}

# start_server NAME: starts it on a fresh port (PORT) and waits until it listens.
start_server() {
    local name=$1
    PORT=$NEXT_PORT
    NEXT_PORT=$((NEXT_PORT + 1))
    [ "$name" = nginx ] && nginx_config "$PORT"
    local cmd=${SERVER_CMD[$name]//PORT/$PORT}
    # shellcheck disable=SC2086
    taskset -c "$SERVER_CPUS" $cmd >"$OUT/$name-$PORT.log" 2>&1 &
    SERVER_PID=$!
    for _ in $(seq 100); do
        ss -Hltn "sport = :$PORT" | grep -q LISTEN && return 0
        kill -0 "$SERVER_PID" 2>/dev/null || break
        sleep 0.05
    done
    echo "run-all: $name did not start; its log:" >&2
    cat "$OUT/$name-$PORT.log" >&2
    exit 1
}

stop_server() {
    kill -TERM "$SERVER_PID" 2>/dev/null || true
    for _ in $(seq 100); do
        kill -0 "$SERVER_PID" 2>/dev/null || break
        sleep 0.05
    done
    kill -KILL "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
}

# record CASE SERVER ROUND JSON: one line of results.
record() {
    python3 "$ROOT/bench/record.py" "$@" >>"$RESULTS"
}

# echo_case CASE LOADGEN-ARGS...: every echo server, ROUNDS times, alternately.
echo_case() {
    local case=$1
    shift
    for round in $(seq "$ROUNDS"); do
        for server in "${ECHO_SERVERS[@]}"; do
            start_server "$server"
            local out
            out=$(taskset -c "$LOAD_CPUS" "$BIN/loadgen" --port "$PORT" --server-pid "$SERVER_PID" \
                --threads "$LOAD_THREADS" "$@" 2>&1) || true
            stop_server
            record "$case" "$server" "$round" "$out"
            echo "$case $server #$round: $out" | cut -c1-160
        done
    done
}

# wrk's summary as JSON: requests per second and latency percentiles.
wrk_json() {
    python3 -c '
import json, re, sys
text = sys.stdin.read()
def us(v, unit):
    return float(v) * {"us": 1, "ms": 1e3, "s": 1e6}[unit]
row = {}
m = re.search(r"Requests/sec:\s+([\d.]+)", text)
if m: row["req_per_s"] = float(m.group(1))
for p, key in (("50", "p50_us"), ("99", "p99_us")):
    m = re.search(r"^\s+" + p + r"%\s+([\d.]+)(us|ms|s)\s*$", text, re.M)
    if m: row[key] = us(m.group(1), m.group(2))
m = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
errors = re.search(r"Socket errors: (.*)", text)
if m: row["error"] = "non-2xx responses: " + m.group(1)
if errors: row["socket_errors"] = errors.group(1)
if "req_per_s" not in row: row["error"] = text.strip()[-300:]
print(json.dumps(row))'
}

http_case() {
    for round in $(seq "$ROUNDS"); do
        for server in "${HTTP_SERVERS[@]}"; do
            start_server "$server"
            local out
            out=$(taskset -c "$LOAD_CPUS" wrk -t2 -c64 -d"${WRK_S}s" --latency \
                "http://127.0.0.1:$PORT/" 2>&1 | wrk_json)
            stop_server
            record http "$server" "$round" "$out"
            echo "http $server #$round: $out"
        done
    done
}

machine_facts() {
    python3 - "$QUICK" "$ROUNDS" "$RUN_MS" "$SERVER_CPUS" "$LOAD_CPUS" "$LOAD_THREADS" \
        "$IOCP_WORKERS" <<'EOF' >"$OUT/machine.json"
import json, os, platform, subprocess, sys, datetime
quick, rounds, run_ms, scpus, lcpus, lthreads, workers = sys.argv[1:8]
model = ""
for line in open("/proc/cpuinfo"):
    if line.startswith("model name"):
        model = line.split(":", 1)[1].strip()
        break
commit = subprocess.run(["git", "-C", os.environ["ROOT"], "rev-parse", "--short", "HEAD"],
                        capture_output=True, text=True).stdout.strip()
print(json.dumps({
    "date": datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M UTC"),
    "kernel": platform.release(), "cpus": os.cpu_count(), "cpu_model": model,
    "commit": commit, "quick": quick == "1", "rounds": int(rounds), "run_ms": int(run_ms),
    "server_cpus": scpus, "load_cpus": lcpus, "load_threads": int(lthreads),
    "iocp_workers": int(workers)}))
EOF
}

export ROOT
machine_facts
COMMON=(--duration-ms "$RUN_MS" --warmup-ms "$WARM_MS")
for conns in 1 16 256; do
    for size in 64 1024; do
        echo_case "pingpong-$conns-$size" --mode pingpong --conns "$conns" --size "$size" \
            "${COMMON[@]}"
    done
done
echo_case stream-16-1024 --mode stream --conns 16 --size 1024 --window 16 \
    "${COMMON[@]}"
echo_case stall-16-64 --mode pingpong --conns 16 --size 64 --stall-bytes $((4 << 20)) \
    "${COMMON[@]}"
echo_case stall-idle --mode idle --conns 16 --stall-bytes $((4 << 20)) --duration-ms "$IDLE_MS"
echo_case idle-1000 --mode idle --conns 1000 --duration-ms "$IDLE_MS"
echo_case idle-10000 --mode idle --conns 10000 --duration-ms 1000
http_case

quick_flag=()
[ $QUICK -eq 1 ] && quick_flag=(--quick)
bash "$ROOT/bench/profile.sh" "${quick_flag[@]}"
# Debian's interpreter, which has python3-matplotlib.
/usr/bin/python3 "$ROOT/bench/report.py" "$OUT" "$ROOT/docs"
echo "run-all: wrote docs/performance.md and docs/performance.png"
