#!/usr/bin/env bash
# profile.sh [--quick]: where the time goes on the ping-pong path (16 connections, 64 bytes).
#
# For the IOCP echo host and the plain epoll peer: system calls per message (strace -c -f) and
# context switches per message (/proc, without strace); for the IOCP echo host also user-space
# instructions per message and the functions that spend them (valgrind --tool=callgrind, counted
# only while the load runs). Hardware counters are not used: perf stat cannot read them on every
# machine (virtual ones often lack them). Expects bench/run-all.sh to have built build/bench;
# writes build/bench/results/profile.md, which the report includes.
source "$(dirname "$0")/../scripts/lib.sh"
RUN_MS=2000
[ "${1:-}" = --quick ] && RUN_MS=300
need strace valgrind iproute2

BIN=$ROOT/build/bench/bin
OUT=$ROOT/build/bench/results
WORK=$OUT/profile
mkdir -p "$WORK"
SERVER_CPUS=${SERVER_CPUS:-2,3}
LOAD_CPUS=${LOAD_CPUS:-4-7}
PORT=$((28500 + RANDOM % 4000))  # below the ephemeral range
LOAD=(--mode pingpong --conns 16 --size 64 --threads 4)

declare -A CMD=([iocp]="$BIN/echo --quiet --port" [epoll]="$BIN/echo_epoll --port")

wait_listening() {
    for _ in $(seq 400); do
        ss -Hltn "sport = :$1" | grep -q LISTEN && return 0
        sleep 0.05
    done
    echo "profile: nothing listens on port $1" >&2
    exit 1
}

# The process that a wrapper (strace, valgrind, taskset) started: its only child, or itself.
traced_pid() {
    local kids
    kids=$(cat "/proc/$1/task/$1/children" 2>/dev/null || true)
    echo "${kids%% *}" | grep -q . && echo "${kids%% *}" || echo "$1"
}

# One line per thread in creation order: thread id, user and system CPU time in clock ticks.
thread_times() {
    for task in $(ls "/proc/$1/task" | sort -n); do
        echo "$task $(cut -d' ' -f14,15 "/proc/$1/task/$task/stat")"
    done
}

stop_and_wait() {
    kill -TERM "$1" 2>/dev/null || true
    for _ in $(seq 200); do kill -0 "$2" 2>/dev/null || return 0; sleep 0.1; done
    kill -KILL "$2" 2>/dev/null || true
}

# run_load NAME TAG WRAPPER...: the server under WRAPPER, the load for RUN_MS; the load's JSON
# goes to WORK/NAME-TAG.json.
run_load() {
    local name=$1 tag=$2
    shift 2
    PORT=$((PORT + 1))
    # shellcheck disable=SC2086
    taskset -c "$SERVER_CPUS" "$@" ${CMD[$name]} "$PORT" >/dev/null 2>"$WORK/$name-$tag.err" &
    local wrapper=$!
    wait_listening "$PORT"
    local pid
    pid=$(traced_pid "$wrapper")
    [ "$tag" = callgrind ] && callgrind_control -i on "$pid" >/dev/null
    thread_times "$pid" >"$WORK/$name-$tag.before"
    taskset -c "$LOAD_CPUS" "$BIN/loadgen" --port "$PORT" --server-pid "$pid" "${LOAD[@]}" \
        --duration-ms "$RUN_MS" --warmup-ms 0 --drain-ms 30000 >"$WORK/$name-$tag.json"
    thread_times "$pid" >"$WORK/$name-$tag.after"
    [ "$tag" = callgrind ] && callgrind_control -i off "$pid" >/dev/null
    stop_and_wait "$pid" "$wrapper"
    wait "$wrapper" 2>/dev/null || true
}

for name in iocp epoll; do
    run_load "$name" plain
    run_load "$name" strace strace -c -f -o "$WORK/$name.strace"
done
run_load iocp callgrind valgrind --tool=callgrind --instr-atstart=no \
    --callgrind-out-file="$WORK/iocp.callgrind"
callgrind_annotate "$WORK/iocp.callgrind" >"$WORK/iocp.callgrind.txt" 2>/dev/null

/usr/bin/python3 - "$WORK" "$RUN_MS" >"$OUT/profile.md" <<'EOF'
import json, os, re, sys
work, run_ms = sys.argv[1], sys.argv[2]

def load(name, tag):
    return json.load(open(f"{work}/{name}-{tag}.json"))

def syscalls(name):
    calls = {}
    for line in open(f"{work}/{name}.strace"):
        t = line.split()
        if len(t) >= 5 and re.match(r"^[\d.]+$", t[0]) and t[-1] != "total":
            calls[t[-1]] = int(t[3])
    return calls

out = ["## Profile of the ping-pong path", "",
       f"16 connections, 64-byte messages, {run_ms} ms per run, written by `bench/profile.sh`. "
       "Messages are those the load generator counted; the system call counts cover the whole "
       "life of the server process, so they include its start, the connects and its stop.", "",
       "| server | msg/s | context switches per message | system calls per message "
       "(under strace) | the most frequent, per message |", "|---|---:|---:|---:|---|"]
for name in ("iocp", "epoll"):
    plain, traced = load(name, "plain"), load(name, "strace")
    calls = syscalls(name)
    per = {k: v / max(traced["messages"], 1) for k, v in calls.items()}
    top = ", ".join(f"{k} {v:.2f}" for k, v in sorted(per.items(), key=lambda kv: -kv[1])[:5])
    out.append(f"| {name} | {plain['msgs_per_s']:,.0f} | "
               f"{plain['server_ctxsw'] / max(plain['messages'], 1):.2f} | "
               f"{sum(per.values()):.2f} | {top} |")

def thread_times(name):
    def read(which):
        return {l.split()[0]: (int(l.split()[1]), int(l.split()[2]))
                for l in open(f"{work}/{name}-plain.{which}") if len(l.split()) == 3}
    before, after = read("before"), read("after")
    return [(after[t][0] - before[t][0], after[t][1] - before[t][1])
            for t in sorted(after, key=int) if t in before]

ticks = os.sysconf("SC_CLK_TCK")
names = ["main", "listener", "job thread"] + [f"worker {i}" for i in range(16)]
plain = load("iocp", "plain")
out += ["", "CPU time of the IOCP echo host's threads in the run without strace (user + system, "
        f"in ms; {plain['messages']:,} messages):", "",
        "| thread | user ms | system ms | system µs per message |", "|---|---:|---:|---:|"]
for label, (user, system) in zip(names, thread_times("iocp")):
    if user + system == 0:
        continue
    out.append(f"| {label} | {user * 1000 / ticks:,.0f} | {system * 1000 / ticks:,.0f} | "
               f"{system * 1e6 / ticks / max(plain['messages'], 1):.1f} |")

text = open(f"{work}/iocp.callgrind.txt").read()
cg = load("iocp", "callgrind")
total = re.search(r"([\d,]+) \([^)]*\)\s+PROGRAM TOTALS", text)
if total:
    ir = int(total.group(1).replace(",", ""))
    out += ["", f"User-space instructions of the IOCP echo host under callgrind: "
            f"{ir / max(cg['messages'], 1):,.0f} per message ({cg['messages']:,} messages). "
            "The functions that spent most of them (self cost):", "",
            "| share | function |", "|---:|---|"]
    rows = re.findall(r"^\s*([\d,]+) \(\s*([\d.]+)%\)\s+(\S.*?)(?: \[.*\])?$",
                      text.split("PROGRAM TOTALS", 1)[1], re.M)
    for _, share, fn in rows[:12]:
        fn = re.sub(r"^\?\?\?:|^\S+?:(?=\w)", "", fn)
        out.append(f"| {share} % | `{fn[:110]}` |")
print("\n".join(out))
EOF
echo "profile: wrote $OUT/profile.md"
