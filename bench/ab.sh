#!/usr/bin/env bash
# ab.sh: two or more builds of the library, and the epoll loop, run in turn on the echo cases.
#
#   LIBS="base=/path/a/libIOCP.so new=/path/b/libIOCP.so" bench/ab.sh [--rounds N] [--ms D]
#        [--cases "pingpong-16-64 stream-16-1024 ..."]
#
# Every round runs each server once per case (A B ... epoll), servers pinned to SERVER_CPUS and
# the load to LOAD_CPUS. Each run records messages per second, p99, the server's CPU per message
# and context switches per message, and the steal time of the server CPUs during the run; rounds
# whose steal exceeds STEAL_PCT are set apart from the medians. Expects build/bench (run-all.sh
# or `cmake --build build/bench`); writes build/bench/ab/runs.jsonl and prints the summary.
source "$(dirname "$0")/../scripts/lib.sh"

ROUNDS=5
RUN_MS=3000
CASES="pingpong-1-64 pingpong-1-1024 pingpong-16-64 pingpong-16-1024 pingpong-256-64 pingpong-256-1024 stream-16-1024"
while [ $# -gt 0 ]; do
    case $1 in
        --rounds) ROUNDS=$2; shift ;;
        --ms) RUN_MS=$2; shift ;;
        --cases) CASES=$2; shift ;;
        *) echo "usage: LIBS=\"name=path ...\" ab.sh [--rounds N] [--ms D] [--cases LIST]" >&2; exit 2 ;;
    esac
    shift
done
[ -n "${LIBS:-}" ] || { echo "ab.sh: set LIBS=\"name=path ...\"" >&2; exit 2; }
SERVER_CPUS=${SERVER_CPUS:-0-3}
LOAD_CPUS=${LOAD_CPUS:-4-9}
LOAD_THREADS=${LOAD_THREADS:-4}
IOCP_WORKERS=${IOCP_WORKERS:-2}
STEAL_PCT=${STEAL_PCT:-5}
BIN=$ROOT/build/bench/bin
OUT=$ROOT/build/bench/ab
mkdir -p "$OUT"
RUNS=$OUT/runs.jsonl
: >"$RUNS"
ulimit -n "$(ulimit -Hn)"
PORT=$((12000 + RANDOM % 16000))

# Steal and total ticks of the server CPUs, summed.
cpu_ticks() {
    python3 - "$SERVER_CPUS" <<'PY'
import sys
spec = sys.argv[1]
cpus = set()
for part in spec.split(","):
    a, _, b = part.partition("-")
    cpus.update(range(int(a), int(b or a) + 1))
steal = total = 0
for line in open("/proc/stat"):
    name = line.split()[0]
    if name.startswith("cpu") and name[3:].isdigit() and int(name[3:]) in cpus:
        v = [int(x) for x in line.split()[1:]]
        steal += v[7]; total += sum(v[:8])
print(steal, total)
PY
}

run_one() {  # run_one CASE SERVER-NAME ROUND CMD...
    local case=$1 name=$2 round=$3
    shift 3
    PORT=$((PORT + 1))
    taskset -c "$SERVER_CPUS" "$@" --port "$PORT" >"$OUT/server.log" 2>&1 &
    local pid=$!
    for _ in $(seq 100); do
        ss -Hltn "sport = :$PORT" | grep -q LISTEN && break
        sleep 0.05
    done
    IFS=- read -r mode conns size <<<"$case"
    local extra=()
    [ "$mode" = stream ] && extra=(--window 16)
    local before after out
    before=$(cpu_ticks)
    out=$(taskset -c "$LOAD_CPUS" "$BIN/loadgen" --port "$PORT" --server-pid "$pid" \
        --threads "$LOAD_THREADS" --mode "$mode" --conns "$conns" --size "$size" "${extra[@]}" \
        --duration-ms "$RUN_MS" --warmup-ms 500 2>&1 | tail -1) || true
    after=$(cpu_ticks)
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    python3 - "$case" "$name" "$round" "$before" "$after" "$out" >>"$RUNS" <<'PY'
import json, sys
case, name, rnd, before, after, out = sys.argv[1:7]
s0, t0 = map(int, before.split()); s1, t1 = map(int, after.split())
row = {"case": case, "server": name, "round": int(rnd),
       "steal_pct": 100.0 * (s1 - s0) / max(1, t1 - t0)}
try:
    r = json.loads(out)
    msgs = r["messages"]
    row.update(msgs_per_s=r["msgs_per_s"], p99_us=r.get("p99_us"),
               cores=r["server_cpu_pct"] / 100.0,
               cpu_us_per_msg=r["server_cpu_pct"] / 100.0 * r["seconds"] * 1e6 / max(1, msgs),
               ctxsw_per_msg=r["server_ctxsw"] / max(1, msgs))
except Exception:
    row["error"] = out[-300:]
print(json.dumps(row))
PY
    tail -1 "$RUNS" | cut -c1-200
}

for round in $(seq "$ROUNDS"); do
    for case in $CASES; do
        for lib in $LIBS; do
            run_one "$case" "${lib%%=*}" "$round" "$BIN/echo" --quiet --workers "$IOCP_WORKERS" \
                --module "${lib#*=}"
        done
        run_one "$case" epoll "$round" "$BIN/echo_epoll"
    done
done

python3 - "$RUNS" "$STEAL_PCT" <<'PY'
import json, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
limit = float(sys.argv[2])
cases = list(dict.fromkeys(r["case"] for r in rows))
servers = list(dict.fromkeys(r["server"] for r in rows))
print(f"{'case':18} {'server':8} {'n':>2} {'noisy':>5} {'msg/s':>9} {'spread':>17} {'x epoll':>7} "
      f"{'cpu us/msg':>10} {'x epoll':>7} {'cores':>5} {'csw/msg':>7} {'p99 us':>8}")
for c in cases:
    med = {}
    for s in servers:
        ok = [r for r in rows if r["case"] == c and r["server"] == s and "error" not in r
              and r["steal_pct"] <= limit]
        noisy = sum(1 for r in rows if r["case"] == c and r["server"] == s and r["steal_pct"] > limit)
        if not ok:
            print(f"{c:18} {s:8} no clean run ({noisy} noisy)"); continue
        m = lambda k: statistics.median(r[k] for r in ok if r.get(k) is not None)
        med[s] = dict(n=len(ok), noisy=noisy, msgs=m("msgs_per_s"), lo=min(r["msgs_per_s"] for r in ok),
                      hi=max(r["msgs_per_s"] for r in ok), cpu=m("cpu_us_per_msg"), cores=m("cores"),
                      csw=m("ctxsw_per_msg"), p99=m("p99_us") if c.startswith("ping") else float("nan"))
    e = med.get("epoll")
    for s, v in med.items():
        rx = v["msgs"] / e["msgs"] if e else float("nan")
        cx = v["cpu"] / e["cpu"] if e else float("nan")
        print(f"{c:18} {s:8} {v['n']:>2} {v['noisy']:>5} {v['msgs']:>9.0f} {v['lo']:>8.0f}-{v['hi']:<8.0f} "
              f"{rx:>7.2f} {v['cpu']:>10.2f} {cx:>7.2f} {v['cores']:>5.2f} {v['csw']:>7.2f} {v['p99']:>8.0f}")
PY
