#!/usr/bin/env bash
# smoke-runner.sh BUILD_DIR: the runners' machinery on a few short runs of the echo host and the
# epoll loop of BUILD_DIR: rounds in turn, runs set apart for steal and run again, the report
# generator and the A/B report. Checks what they wrote; no speed figures.
set -euo pipefail
export BENCH_BUILD=$1 MAX_ROUNDS=2
source "$(dirname "$0")/common.sh"
bench_args --smoke
work=$(mktemp -d)
trap 'end_of_run; rm -rf "$work"' EXIT
results_in "$work/results"
machine_facts "$OUT/machine.json"

fail() {
    echo "smoke-runner: $*" >&2
    exit 1
}

STEAL_MAX=100 measure pingpong-16-64 iocp epoll epoll-mt
# Every run passes a threshold of -1 % steal: each is set apart, and the case takes MAX_ROUNDS.
STEAL_MAX=-1 measure stream-16-1024 iocp epoll
python3 - "$RESULTS" "$IOCP_WORKERS" <<'EOF' || fail "the rows are not as run"
import json, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
workers = int(sys.argv[2])
def of(case):
    return [r for r in rows if r["case"] == case]
ping, stream = of("pingpong-16-64"), of("stream-16-1024")
assert len(ping) == 3 and not any("error" in r for r in ping), ping
assert sorted(r["server"] for r in ping) == ["epoll", "epoll-mt", "iocp"], ping
for r in ping:
    for key in ("msgs_per_s", "server_cpu_pct", "server_ctxsw", "steal_pct",
                "others_on_server_cpus_pct", "server_threads_cpu_pct"):
        assert key in r, (key, r)
    assert r["server_cpu_pct"] > 0, r
# epoll-mt has a thread for the echo host's job thread and one for each of its workers; the
# kernel spreads the 16 connections over their sockets, so that more than one thread serves.
mt = next(r for r in ping if r["server"] == "epoll-mt")["server_threads_cpu_pct"]
assert len(mt) == workers + 1 and sum(cpu > 1 for cpu in mt) >= 2, mt
assert len(stream) == 4 and all(r.get("set_apart") for r in stream), stream
assert [r["server"] for r in stream] == ["iocp", "epoll", "epoll", "iocp"], stream
EOF

# The growth with server CPUs, on the CPUs this machine has (a CPU named twice is one CPU).
(
    RESULTS=$OUT/scaling.jsonl STEAL_MAX=100
    machine_facts "$OUT/scaling.json" "scale_cpus=${cpus[0]}-${cpus[-1]}"
    measure_scaling "${cpus[0]}" "${cpus[-1]}" "${cpus[0]}" "${cpus[-1]}"
)

"$PYTHON" "$BENCH/report.py" "$OUT" "$work/docs"
report=$work/docs/performance.md
[ -s "$work/docs/performance.png" ] || fail "no plot"
grep -q "^| pingpong-16-64: CPU per message over the epoll loop's | ≤ [0-9.]* | [0-9.]* × | " \
    "$report" || fail "no CPU goal of pingpong-16-64 in the report"
grep -q "^| pingpong-16-64 | iocp | [0-9,]* | [0-9.]* | " "$report" ||
    fail "no iocp row of pingpong-16-64 in the report"
grep -q "^| stream-16-1024 | iocp | – .* | 0 (2 set apart) |$" "$report" ||
    fail "the set-apart runs of stream-16-1024 are not reported as such"
grep -q "^| pingpong-256-64: msg/s over the best peer's (–) | ≥ [0-9.]* | not measured | – |$" \
    "$report" || fail "a case that did not run is not reported as not measured"
grep -q "^| 4 | iocp | [0-9,]* .*| [0-9.]* | [0-9.]* | " "$report" ||
    fail "no iocp row of 4 server CPUs in the growth section"

results_in "$work/compare"
machine_facts "$OUT/machine.json" a=one b=two module_a=m module_b=m
SERVER_CMD["A"]=${SERVER_CMD[iocp]}
SERVER_CMD["B"]=${SERVER_CMD[iocp]}
# Steal does not set runs apart here: other work on a shared machine would leave no figure.
STEAL_MAX=100 measure pingpong-1-64 A B epoll epoll-mt
# The counted rounds of compare.sh --syscalls, where perf events are allowed.
counting=0
if can_count >/dev/null; then
    counting=1
    RESULTS=$OUT/counted.jsonl STEAL_MAX=100 measure pingpong-1-64 A B epoll epoll-mt -- \
        --count-syscalls 1
fi
python3 "$BENCH/compare.py" "$OUT" >"$work/compare.md"
grep -q "^| pingpong-1-64 | [0-9,]* | [0-9,]* | [0-9.]* | " "$work/compare.md" ||
    fail "no B / A figure in the comparison: $(cat "$work/compare.md")"
grep -q "^| pingpong-1-64 | epoll-mt | [0-9.,]* | [0-9.,]* |" "$work/compare.md" ||
    fail "no figures per message of epoll-mt in the comparison: $(cat "$work/compare.md")"
# The B / A row of the figures per message: CPU, switches, and with counting system calls and
# futex calls, each a ratio.
cost="^| pingpong-1-64 | B / A | [0-9.]* | [0-9.]* |"
[ $counting -eq 0 ] || cost+=" [0-9.]* | [0-9.]* |$"
grep -q "$cost" "$work/compare.md" ||
    fail "no B / A row of the figures per message: $(cat "$work/compare.md")"
echo "smoke-runner: rounds, set-apart runs, the report and the comparison as expected"
