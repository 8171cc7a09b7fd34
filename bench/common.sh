# shellcheck shell=bash
# Shared by the benchmark runners (run-all.sh, run-wine.sh, compare.sh, profile.sh): the
# settings, the builds, starting and stopping a server, and running a case over every server in
# turn. Sourced, not run.
#
# Settings, from the environment:
#   SERVER_CPUS, LOAD_CPUS              taskset CPU lists: every server runs on SERVER_CPUS and
#                                       every load generator on LOAD_CPUS; of the CPUs the run
#                                       may use, the first four and the next six (with fewer
#                                       than ten, the lower and the upper half)
#   LOAD_THREADS (4)                    threads of the load generator
#   IOCP_WORKERS (2)                    worker threads of the IOCP hosts
#   STEAL_MAX (5)                       a run whose steal passes this % is set apart
#   MAX_ROUNDS (twice the rounds)       rounds a case may take to get its clean rounds
#   BENCH_BUILD (build/bench)           the native build's directory
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"

# Other work shares the machine: builds stay at 8 jobs at most.
JOBS=$((JOBS > 8 ? 8 : JOBS))
# Of the CPUs this process may use (a run under taskset stays on its own), four for the servers
# and six for the load where there are ten, else half and half.
mapfile -t cpus < <(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
    awk -F- '{for (c = $1; c <= ($2 == "" ? $1 : $2); c++) print c}')
# cpu_list FIRST COUNT: COUNT of those CPUs from the FIRST on, as taskset takes them.
cpu_list() { local IFS=,; echo "${cpus[*]:$1:$2}"; }
if [ ${#cpus[@]} -ge 10 ]; then
    SERVER_CPUS=${SERVER_CPUS:-$(cpu_list 0 4)} LOAD_CPUS=${LOAD_CPUS:-$(cpu_list 4 6)}
elif [ ${#cpus[@]} -ge 2 ]; then
    half=$((${#cpus[@]} / 2))
    SERVER_CPUS=${SERVER_CPUS:-$(cpu_list 0 "$half")}
    LOAD_CPUS=${LOAD_CPUS:-$(cpu_list "$half" $((${#cpus[@]} - half)))}
else
    SERVER_CPUS=${SERVER_CPUS:-${cpus[0]}} LOAD_CPUS=${LOAD_CPUS:-${cpus[0]}}
fi
# The servers and the load generator with 10,000 clients need a descriptor each.
ulimit -n "$(ulimit -Hn)"
LOAD_THREADS=${LOAD_THREADS:-4}
IOCP_WORKERS=${IOCP_WORKERS:-2}
export STEAL_MAX=${STEAL_MAX:-5}

BENCH=$ROOT/bench
BUILD=${BENCH_BUILD:-$ROOT/build/bench}
BIN=$BUILD/bin
# Debian's interpreter, which has python3-matplotlib.
PYTHON=/usr/bin/python3

QUICK=0
ROUNDS=3

# bench_args ARGS...: takes --quick, --smoke and --rounds N and sets the run's timing; the other
# arguments are left in ARGS_LEFT. --quick runs every case for a fraction of a second, one
# round (a check of the suite, not figures to quote); --smoke is --quick with runs of 150 ms
# after 50 ms of warm-up (the smoke scripts' checks of the runners' machinery).
bench_args() {
    local smoke=0
    ARGS_LEFT=()
    while [ $# -gt 0 ]; do
        case $1 in
            --quick) QUICK=1 ;;
            --smoke) QUICK=1 smoke=1 ;;
            --rounds) ROUNDS=$2; shift ;;
            *) ARGS_LEFT+=("$1") ;;
        esac
        shift
    done
    if [ $QUICK -eq 1 ]; then
        ROUNDS=1 RUN_MS=500 WARM_MS=100 IDLE_MS=2000 WRK_S=1
    else
        RUN_MS=3000 WARM_MS=500 IDLE_MS=10000 WRK_S=5
    fi
    [ $smoke -eq 0 ] || RUN_MS=150 WARM_MS=50
    MAX_ROUNDS=${MAX_ROUNDS:-$((QUICK ? ROUNDS : 2 * ROUNDS))}
    COMMON=(--duration-ms "$RUN_MS" --warmup-ms "$WARM_MS")
}

# The library, its hosts, the load generator and the peers: Release, in build/bench.
build_bench() {
    need build-essential cmake pkg-config libasio-dev libuv1-dev nginx-light wrk python3 \
        python3-matplotlib iproute2 util-linux
    cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DIOCP_BUILD_BENCH=ON \
        -DIOCP_BUILD_TESTS=OFF -DIOCP_WERROR=ON >/dev/null
    cmake --build "$BUILD" -j"$JOBS" >/dev/null
}

# True when the Windows build can be made and run here (scripts/test.d/40-windows.sh installs
# mingw-w64 and wine).
windows_available() {
    command -v i686-w64-mingw32-g++-posix >/dev/null &&
        command -v x86_64-w64-mingw32-g++-posix >/dev/null && command -v wine >/dev/null
}

# The Windows build measured: the 32-bit one, or the 64-bit one under wine64 where WINE_BITS=64
# asks for it or this machine cannot run 32-bit programs (lib.sh win32_runs), said so. Sets WIN_BITS, WIN_BUILD
# (build/bench-mingw32 or -mingw64), WIN_BIN, WINE (the loader) and WINEPREFIX (in WIN_BUILD).
choose_windows_build() {
    local toolchain
    if [ "${WINE_BITS:-32}" = 64 ]; then
        WIN_BITS=64 WINE=/usr/lib/wine/wine64 toolchain=mingw-x86_64.cmake
    elif win32_runs; then
        WIN_BITS=32 WINE=wine toolchain=mingw-i686.cmake
    else
        echo "bench: skipped: $WIN32_SKIP; the Win64 build is measured instead, under wine64" >&2
        WIN_BITS=64 WINE=/usr/lib/wine/wine64 toolchain=mingw-x86_64.cmake
    fi
    WIN_TOOLCHAIN=$ROOT/cmake/$toolchain
    WIN_BUILD=$ROOT/build/bench-mingw$WIN_BITS
    WIN_BIN=$WIN_BUILD/bin
    export WINEPREFIX=$WIN_BUILD/wineprefix
}

# The echo host and the plain Winsock echo for Windows (choose_windows_build): Release.
build_windows_bench() {
    cmake -S "$ROOT" -B "$WIN_BUILD" --toolchain "$WIN_TOOLCHAIN" \
        -DCMAKE_BUILD_TYPE=Release -DIOCP_BUILD_BENCH=ON -DIOCP_BUILD_TESTS=OFF \
        -DIOCP_WERROR=ON >/dev/null
    cmake --build "$WIN_BUILD" -j"$JOBS" --target iocp_echo echo_winsock >/dev/null
}

# results_in DIR [FILE]: this run's rows go to DIR/FILE (results.jsonl), emptied first; the
# servers' logs go to DIR.
results_in() {
    OUT=$1
    mkdir -p "$OUT"
    RESULTS=$OUT/${2:-results.jsonl}
    : >"$RESULTS"
}

# ---- Servers ----------------------------------------------------------------------------------

# The command line of each server; PORT is replaced by the port of the run. A runner adds its
# own servers to this table. epoll-mt is the epoll loop in as many threads as the echo host
# keeps busy (its job thread and its workers), each with a listening socket and a loop of its
# own.
declare -A SERVER_CMD=(
    [iocp]="$BIN/echo --port PORT --quiet --workers $IOCP_WORKERS"
    [asio]="$BIN/echo_asio --port PORT"
    [libuv]="$BIN/echo_uv --port PORT"
    [epoll]="$BIN/echo_epoll --port PORT"
    [epoll-mt]="$BIN/echo_epoll --port PORT --threads $((IOCP_WORKERS + 1))"
    [http-hello]="$BIN/http-hello --port PORT --quiet --workers $IOCP_WORKERS"
    [nginx]="nginx -c OUTDIR/nginx-PORT.conf"
)
# Processes whose CPU time counts as a server's as well (wineserver for a program under wine).
declare -A SERVER_HELPERS=()

# Below the ephemeral range (32768 and up), so that no client end holds a port we listen on, and
# below the test suites' servers (20000 and up: tests/support/Net.h, bindings/python/tests/
# ports.py), so that a benchmark run beside a suite never serves a test's port, nor does its load
# generator talk to a test's server; a run starts a few hundred servers, each on the next port.
NEXT_PORT=$((12000 + RANDOM % 6000))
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

# start_server NAME [WRAPPER...]: starts it pinned on a fresh port (PORT), under WRAPPER if
# given, and waits until it listens; a server that ends at once (its port was taken) is tried
# again on the next port. SERVER_PID is the started process, WATCH_PIDS what the load generator
# measures: the server and its helpers.
start_server() {
    local name=$1
    shift
    local cmd=${SERVER_CMD[$name]//OUTDIR/$OUT}
    for _ in 1 2 3 4 5; do
        PORT=$NEXT_PORT
        NEXT_PORT=$((NEXT_PORT + 1))
        [ "$name" = nginx ] && nginx_config "$PORT"
        # shellcheck disable=SC2086
        taskset -c "$SERVER_CPUS" "$@" ${cmd//PORT/$PORT} >"$OUT/$name-$PORT.log" 2>&1 &
        SERVER_PID=$!
        WATCH_PIDS=$SERVER_PID${SERVER_HELPERS[$name]:+,${SERVER_HELPERS[$name]}}
        listening && return 0
        kill -0 "$SERVER_PID" 2>/dev/null && break
        wait "$SERVER_PID" 2>/dev/null || true
        SERVER_PID=
    done
    echo "bench: $name did not start; its log:" >&2
    cat "$OUT/$name-$PORT.log" >&2
    stop_server
    exit 1
}

# True once the server listens on PORT; false when it ended or 30 s passed (wine and valgrind
# take a while to come up).
listening() {
    for _ in $(seq 600); do
        ss -Hltn "sport = :$PORT" | grep -q LISTEN && return 0
        kill -0 "$SERVER_PID" 2>/dev/null || return 1
        sleep 0.05
    done
    return 1
}

# stop_server [PID]: SIGTERM to the server (or to PID, a process under a wrapper), then waits
# for the started process, SIGKILL after 10 s. Once it is reaped its pid is forgotten, as the
# system may hand it to another process.
stop_server() {
    [ -n "$SERVER_PID" ] || return 0
    kill -TERM "${1:-$SERVER_PID}" 2>/dev/null || true
    for _ in $(seq 200); do
        kill -0 "$SERVER_PID" 2>/dev/null || break
        sleep 0.05
    done
    kill -KILL "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=
}

# At the end of a runner, also an interrupted one: the server of the run and the wine session.
end_of_run() {
    stop_server
    [ -z "${WINESERVER_PID:-}" ] || wine_down
}
trap end_of_run EXIT

# ---- Cases ------------------------------------------------------------------------------------

# record [--wrk] CASE SERVER ROUND OUTPUT...: appends one row of results and prints its summary.
record() {
    python3 "$BENCH/record.py" add "$RESULTS" "$@"
}

# drive_loadgen CASE SERVER ROUND LOADGEN-ARGS...: one run of the load generator.
drive_loadgen() {
    local case=$1 server=$2 round=$3
    shift 3
    start_server "$server"
    local out
    out=$(taskset -c "$LOAD_CPUS" "$BIN/loadgen" --port "$PORT" --server-pid "$WATCH_PIDS" \
        --threads "$LOAD_THREADS" "$@" 2>&1) || true
    stop_server
    record "$case" "$server" "$round" "$out"
}

# drive_wrk CASE SERVER ROUND [WATCH-ARGS...]: one run of wrk -t2 -c64 (HTTP keep-alive), with
# the load generator watching the server's cost over the middle of it (given WATCH-ARGS too).
drive_wrk() {
    local case=$1 server=$2 round=$3
    shift 3
    start_server "$server"
    local watch=$OUT/watch.json margin=$((WRK_S * 100))
    taskset -c "$LOAD_CPUS" "$BIN/loadgen" --mode watch --server-pid "$WATCH_PIDS" \
        --warmup-ms "$margin" --duration-ms $((WRK_S * 1000 - 2 * margin)) "$@" >"$watch" 2>&1 &
    local watcher=$!
    local out
    out=$(taskset -c "$LOAD_CPUS" wrk -t2 -c64 -d"${WRK_S}s" --latency \
        "http://127.0.0.1:$PORT/" 2>&1) || true
    wait "$watcher" || true
    stop_server
    record --wrk "$case" "$server" "$round" "$out" "$(cat "$watch")"
}

# run_case CASE DRIVER SERVER... -- DRIVER-ARGS...: every server in turn, a round after the
# other, each round starting one server further on. Runs set apart (steal) or failed do not
# count: rounds go on until every server has ROUNDS counted ones, or MAX_ROUNDS have run.
run_case() {
    local case=$1 driver=$2
    shift 2
    local servers=()
    while [ "$1" != -- ]; do
        servers+=("$1")
        shift
    done
    shift
    local n=${#servers[@]} round=0
    while [ $round -lt "$MAX_ROUNDS" ]; do
        round=$((round + 1))
        for i in $(seq 0 $((n - 1))); do
            "$driver" "$case" "${servers[$(((i + round - 1) % n))]}" "$round" "$@"
        done
        if [ $round -ge "$ROUNDS" ] &&
            python3 "$BENCH/record.py" enough "$RESULTS" "$case" "$ROUNDS" "${servers[@]}"; then
            break
        fi
    done
}

# load_of CASE: the load generator's arguments for a case, in LOAD. A case's name says its
# load: pingpong-CONNS-SIZE, stream-CONNS-SIZE (16 messages in flight per connection),
# stall-16-64 (ping-pong next to a client that sends 4 MiB and never reads), stall-idle (that
# client and 16 silent ones), idle-CONNS (silent clients).
load_of() {
    local IFS=-
    # shellcheck disable=SC2086
    set -- $1
    local stall=$((4 << 20))
    case $1-${2:-} in
        pingpong-*) LOAD=(--mode pingpong --conns "$2" --size "$3" "${COMMON[@]}") ;;
        stream-*) LOAD=(--mode stream --conns "$2" --size "$3" --window 16 "${COMMON[@]}") ;;
        stall-idle) LOAD=(--mode idle --conns 16 --stall-bytes "$stall" --duration-ms "$IDLE_MS") ;;
        stall-*) LOAD=(--mode pingpong --conns "$2" --size "$3" --stall-bytes "$stall"
            "${COMMON[@]}") ;;
        idle-10000) LOAD=(--mode idle --conns 10000 --duration-ms 1000) ;;
        idle-*) LOAD=(--mode idle --conns "$2" --duration-ms "$IDLE_MS") ;;
        *) echo "bench: no case $*" >&2; exit 2 ;;
    esac
}

# measure CASE SERVER... [-- LOADGEN-ARGS...]: the case over every server in turn; "http" is
# wrk's case. LOADGEN-ARGS go to every load generator of the case (for http, the watcher).
measure() {
    local case=$1
    shift
    local servers=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        servers+=("$1")
        shift
    done
    [ $# -eq 0 ] || shift
    if [ "$case" = http ]; then
        run_case http drive_wrk "${servers[@]}" -- "$@"
    else
        load_of "$case"
        run_case "$case" drive_loadgen "${servers[@]}" -- "${LOAD[@]}" "$@"
    fi
}

# measure_scaling CPU CPU CPU CPU: the cases scale-1, scale-2 and scale-4 (bench/scaling.sh), the
# servers on the first 1, 2 and 4 of the CPUs given, the echo host with as many workers and
# epoll-mt with as many threads. Sets SERVER_CPUS and the two servers' commands for good: a
# runner calls it last, or in a subshell.
measure_scaling() {
    local n
    for n in 1 2 4; do
        SERVER_CPUS=$(IFS=,; echo "${*:1:$n}")
        SERVER_CMD[iocp]="$BIN/echo --port PORT --quiet --workers $n"
        SERVER_CMD[epoll-mt]="$BIN/echo_epoll --port PORT --threads $n"
        load_of pingpong-256-64
        run_case "scale-$n" drive_loadgen iocp epoll-mt -- "${LOAD[@]}"
    done
}

# can_count: true when the load generator can count a server's system calls and futex calls
# (perf events on tracepoints, which a container may not allow); its message on stdout if not.
can_count() {
    "$BIN/loadgen" --mode watch --server-pid $$ --count-syscalls 1 --duration-ms 1 \
        --warmup-ms 0 2>&1 >/dev/null
}

# machine_facts FILE [KEY=VALUE...]: the machine and the run's settings, for the report.
machine_facts() {
    local file=$1
    shift
    python3 - "$@" <<EOF >"$file"
import datetime, json, os, platform, subprocess, sys
model = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo")
              if l.startswith("model name")), "")
commit = subprocess.run(["git", "-C", "$ROOT", "rev-parse", "--short", "HEAD"],
                        capture_output=True, text=True).stdout.strip()
facts = {
    "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
    "kernel": platform.release(), "cpus": os.cpu_count(), "cpu_model": model,
    "commit": commit, "quick": $QUICK == 1, "rounds": $ROUNDS, "max_rounds": $MAX_ROUNDS,
    "run_ms": $RUN_MS, "warmup_ms": $WARM_MS, "idle_ms": $IDLE_MS, "wrk_s": $WRK_S,
    "server_cpus": "$SERVER_CPUS", "load_cpus": "$LOAD_CPUS", "load_threads": $LOAD_THREADS,
    "iocp_workers": $IOCP_WORKERS, "steal_max": $STEAL_MAX}
facts.update(a.split("=", 1) for a in sys.argv[1:])
print(json.dumps(facts))
EOF
}

# ---- wine -------------------------------------------------------------------------------------

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" DISPLAY=

# wine_up: a wine session of our own prefix, its wineserver pinned with the servers (it carries
# out much of a Windows program's socket and completion-port work); WINESERVER_PID.
wine_up() {
    if [ ! -f "$WINEPREFIX/.ready" ]; then
        timeout 300 "$WINE" wineboot -i </dev/null >"$WINEPREFIX.log" 2>&1 || {
            echo "bench: creating the wine prefix $WINEPREFIX failed; the last lines of its log:" >&2
            tail -n 20 "$WINEPREFIX.log" >&2
            exit 1
        }
        touch "$WINEPREFIX/.ready"
    fi
    # A session that is still ending (wineboot's, an earlier run's) would keep ours from starting.
    timeout 60 wineserver -w || true
    taskset -c "$SERVER_CPUS" wineserver -f -p </dev/null >"$OUT/wineserver.log" 2>&1 &
    WINESERVER_PID=$!
    # It serves once it has made its socket in its working directory.
    local dir
    for _ in $(seq 200); do
        dir=$(readlink "/proc/$WINESERVER_PID/cwd" 2>/dev/null || true)
        [ -S "$dir/socket" ] && return 0
        kill -0 "$WINESERVER_PID" 2>/dev/null || break
        sleep 0.05
    done
    echo "bench: wineserver did not start; its log:" >&2
    cat "$OUT/wineserver.log" >&2
    exit 1
}

# wine_servers: the echo host and the plain Winsock echo of the Windows build as the servers
# iocp-wine and winsock-wine, in the session of wine_up, its wineserver counted with each.
wine_servers() {
    SERVER_CMD["iocp-wine"]="$WINE $WIN_BIN/echo.exe --port PORT --quiet --workers $IOCP_WORKERS"
    SERVER_CMD["winsock-wine"]="$WINE $WIN_BIN/echo_winsock.exe --port PORT"
    SERVER_HELPERS["iocp-wine"]=$WINESERVER_PID
    SERVER_HELPERS["winsock-wine"]=$WINESERVER_PID
}

# wine_down: ends, each by its pid, the wine programs of our prefix's session (wine's own
# service processes, which outlive the servers) and its wineserver.
wine_down() {
    local environ pid
    for environ in /proc/[0-9]*/environ; do
        pid=${environ#/proc/}
        pid=${pid%/environ}
        case $(readlink "/proc/$pid/exe" 2>/dev/null) in
            */wine/wine | */wine/wine-preloader | */wine/wine64 | */wine/wine64-preloader) ;;
            *) continue ;;
        esac
        if tr '\0' '\n' 2>/dev/null <"$environ" | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
            kill -TERM "$pid" 2>/dev/null || true
        fi
    done
    kill -TERM "$WINESERVER_PID" 2>/dev/null || true
    wait "$WINESERVER_PID" 2>/dev/null || true
    WINESERVER_PID=
}
