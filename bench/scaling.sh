#!/usr/bin/env bash
# scaling.sh [--quick] [--rounds N]: how the echo host grows with server CPUs. Ping-pong at 256
# connections of 64 bytes with the server on 1, 2 and 4 CPUs: the echo host with as many workers
# as CPUs, and beside it the epoll loop in as many threads (epoll-mt), in turn, round after round.
# Writes build/bench/results/scaling.jsonl, which bench/report.py shows.
#
# SCALE_CPUS: the four CPUs of the servers, the first one or two of them for the smaller steps
# (default: the first four CPUs of the run); SCALE_LOAD_CPUS: the load generator's (default: the
# run's other CPUs, at most six), with as many threads. A machine with fewer than eight CPUs for the
# run cannot give four to the servers and enough to a load that keeps four busy: the script says so
# and measures nothing.
source "$(dirname "$0")/common.sh"
bench_args "$@"

if [ -z "${SCALE_CPUS:-}" ] && [ ${#cpus[@]} -lt 8 ]; then
    echo "scaling: skipped: it needs 4 CPUs for the servers and 4 or more for the load," \
        "this run has ${#cpus[@]}" >&2
    exit 0
fi
SCALE_CPUS=${SCALE_CPUS:-$(cpu_list 0 4)}
SCALE_LOAD_CPUS=${SCALE_LOAD_CPUS:-$(cpu_list 4 6)}
mapfile -t scale_cpus < <(echo "$SCALE_CPUS" | tr ',' '\n' |
    awk -F- '{for (c = $1; c <= ($2 == "" ? $1 : $2); c++) print c}')
[ ${#scale_cpus[@]} -ge 4 ] || { echo "scaling: SCALE_CPUS names fewer than 4 CPUs" >&2; exit 2; }
LOAD_CPUS=$SCALE_LOAD_CPUS
LOAD_THREADS=$(echo "$SCALE_LOAD_CPUS" | tr ',' '\n' |
    awk -F- '{n += ($2 == "" ? 1 : $2 - $1 + 1)} END {print n}')

build_bench
results_in "$BUILD/results" scaling.jsonl
machine_facts "$OUT/scaling.json" "scale_cpus=$SCALE_CPUS"
measure_scaling "${scale_cpus[@]:0:4}"
echo "scaling: wrote $RESULTS"
