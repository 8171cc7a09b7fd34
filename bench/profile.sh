#!/usr/bin/env bash
# profile.sh [--quick]: where the time goes on the ping-pong path, apart from the measured runs
# of run-all.sh, since counting system calls slows a server down.
#
# - System calls and futex calls per message of every echo server, with 16 and 256 connections
#   of 64-byte messages: the load generator counts the raw_syscalls:sys_enter and
#   syscalls:sys_enter_futex tracepoints on the server's threads over its measured window
#   (strace -c -f where the kernel does not allow that, which slows the server far more).
# - Which system calls, per message, for the IOCP echo host and the epoll loop (strace -c -f,
#   16 connections), and the CPU time of each of the echo host's threads without strace.
# - User-space instructions per message of the echo host and the functions that spend them
#   (valgrind --tool=callgrind, counted only while the load runs).
# Hardware counters are not used: virtual machines often lack them. Writes
# build/bench/results/profile.jsonl, which bench/report.py shows.
source "$(dirname "$0")/common.sh"
bench_args "$@"
need strace valgrind iproute2 util-linux
build_bench
results_in "$BUILD/results" profile.jsonl
WORK=$OUT/profile
mkdir -p "$WORK"
RUN_MS=$((QUICK ? 500 : 2000))

# The process that a wrapper (strace, valgrind) started: its only child, or itself.
traced_pid() {
    local kids
    kids=$(cat "/proc/$1/task/$1/children" 2>/dev/null || true)
    kids=${kids%% *}
    echo "${kids:-$1}"
}

# load TAG SERVER CONNS [LOADGEN-ARGS...]: the load for RUN_MS against the running server, whose
# figures are those of pid TRACED; the load generator's JSON goes to WORK/SERVER-TAG.json.
load() {
    local tag=$1 server=$2 conns=$3
    shift 3
    taskset -c "$LOAD_CPUS" "$BIN/loadgen" --port "$PORT" --server-pid "$TRACED" \
        --threads "$LOAD_THREADS" --mode pingpong --conns "$conns" --size 64 \
        --duration-ms "$RUN_MS" "$@" >"$WORK/$server-$tag.json"
}

# System calls and futex calls counted by the load generator over its measured window.
count_in_window() {
    local server=$1 conns=$2
    start_server "$server"
    TRACED=$SERVER_PID
    load "count-$conns" "$server" "$conns" --warmup-ms 500 --count-syscalls 1
    stop_server
    record "syscalls-$conns" "$server" 1 "$(cat "$WORK/$server-count-$conns.json")"
}

count_with_strace() {
    local server=$1 conns=$2
    start_server "$server" strace -c -f -o "$WORK/$server-$conns.strace"
    TRACED=$(traced_pid "$SERVER_PID")
    load "strace-$conns" "$server" "$conns" --warmup-ms 0 --drain-ms 30000
    stop_server "$TRACED"
    record "syscalls-$conns" "$server" 1 "$(cat "$WORK/$server-strace-$conns.json")" \
        "$(python3 "$BENCH/record.py" strace "$WORK/$server-$conns.strace")"
}

counter=count_with_strace
can_count >/dev/null && counter=count_in_window
for conns in 16 256; do
    for server in iocp asio libuv epoll epoll-mt; do
        "$counter" "$server" "$conns"
    done
done

for server in iocp epoll; do
    start_server "$server" strace -c -f -o "$WORK/$server.strace"
    TRACED=$(traced_pid "$SERVER_PID")
    load strace "$server" 16 --warmup-ms 0 --drain-ms 30000
    stop_server "$TRACED"
    record strace "$server" 1 "$(cat "$WORK/$server-strace.json")" \
        "$(python3 "$BENCH/record.py" strace "$WORK/$server.strace")"
done

start_server iocp
TRACED=$SERVER_PID
load threads iocp 16 --warmup-ms 200
stop_server
record threads iocp 1 "$(cat "$WORK/iocp-threads.json")"

start_server iocp valgrind --tool=callgrind --instr-atstart=no \
    --callgrind-out-file="$WORK/iocp.callgrind"
TRACED=$(traced_pid "$SERVER_PID")
callgrind_control -i on "$TRACED" >/dev/null 2>&1
load callgrind iocp 16 --warmup-ms 0 --drain-ms 30000
callgrind_control -i off "$TRACED" >/dev/null 2>&1
stop_server "$TRACED"
callgrind_annotate "$WORK/iocp.callgrind" >"$WORK/iocp.callgrind.txt" 2>/dev/null
record callgrind iocp 1 "$(cat "$WORK/iocp-callgrind.json")" \
    "$(python3 "$BENCH/record.py" callgrind "$WORK/iocp.callgrind.txt")"
echo "profile: wrote $RESULTS"
