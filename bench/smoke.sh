#!/usr/bin/env bash
# smoke.sh LOADGEN ECHO: runs each mode of the load generator briefly against the echo host,
# then against an echo server that damages the stream, which every check must notice.
set -euo pipefail
loadgen=$1
echo_host=$2
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$tmp"' EXIT

# The echo host on a port claimed as the tests claim theirs, the claim held while this script
# runs; its output read until "Fully launched." (or its end, or 20 s), then kept in echo.log.
coproc CLAIM { python3 "$here/../bindings/python/tests/ports.py"; }
read -r port <&"${CLAIM[0]}"
exec {output}< <(exec "$echo_host" --port "$port" --quiet 2>&1)
pid=$!
until=$((SECONDS + 20))
launched=
while [ -z "$launched" ] && [ "$SECONDS" -lt "$until" ] &&
    IFS= read -r -t $((until - SECONDS)) line <&"$output"; do
    echo "$line" >>"$tmp/echo.log"
    [ "$line" = "Fully launched." ] && launched=1
done
if [ -z "$launched" ]; then
    echo "smoke: the echo host did not start on port $port; its output:"
    cat "$tmp/echo.log"
    exit 1
fi
cat <&"$output" >>"$tmp/echo.log" &
pids+=("$pid")

run() { echo "+ loadgen $*"; "$loadgen" --port "$port" --server-pid "$pid" "$@"; }
run --mode pingpong --conns 4 --size 1024 --duration-ms 200 --warmup-ms 50 --threads 2
run --mode pingpong --conns 1 --size 1 --duration-ms 100 --warmup-ms 0
run --mode stream --conns 4 --size 1000 --window 16 --duration-ms 200 --warmup-ms 50 --threads 2 \
    --order any
run --mode idle --conns 50 --duration-ms 100 --stall-bytes 262144
run --mode pingpong --conns 2 --size 64 --duration-ms 200 --warmup-ms 100 --stall-bytes 262144

# The server's cost over a window of another program's load: here this shell, a second process
# of the server's, whose figures are summed with the server's and listed apart.
"$loadgen" --mode watch --server-pid "$pid,$$" --duration-ms 100 --warmup-ms 0 >"$tmp/watch"
python3 - "$tmp/watch" <<'EOF' || { echo "smoke: watch mode: $(cat "$tmp/watch")"; exit 1; }
import json, sys
row = json.load(open(sys.argv[1]))
assert len(row["server_procs_cpu_pct"]) == 2 and len(row["server_threads_cpu_pct"]) >= 4, row
assert 0 <= row["steal_pct"] <= 100 and "others_on_server_cpus_pct" in row, row
EOF
# Counting system calls needs perf events, which a container may not allow.
if "$loadgen" --mode watch --server-pid "$pid" --count-syscalls 1 --duration-ms 1 \
    --warmup-ms 0 >/dev/null 2>&1; then
    run --mode pingpong --conns 2 --size 64 --duration-ms 200 --warmup-ms 50 \
        --count-syscalls 1 >"$tmp/count"
    python3 - "$tmp/count" <<'EOF' || { echo "smoke: system calls: $(cat "$tmp/count")"; exit 1; }
import json, sys
row = json.loads(open(sys.argv[1]).read().splitlines()[-1])
assert row["server_syscalls"] >= 2 * row["messages"] > 0, row  # a receive and a send at least
# The job thread sleeps between messages and is woken for the next: futex calls, and none of
# them the receive or the send of a message.
assert 0 < row["server_futex"] <= row["server_syscalls"] - row["messages"], row
EOF
else
    echo "+ no perf events here: the system call count is not checked"
fi
kill -TERM "$pid"
wait "$pid"

# fault  order   expected exit  expected message
faults="
flip   strict  1  came back altered
drop   strict  1  came back out of order
swap   strict  1  came back out of order
flip   any     1  are not the bytes sent
drop   any     1  bytes came back
swap   any     0  -
"
while read -r fault order want message; do
    [ -n "$fault" ] || continue
    # Gone first: the shell empties the file only in the child, after the wait below may have
    # read the previous server's port from it.
    rm -f "$tmp/port"
    python3 "$here/faulty_echo.py" "$fault" >"$tmp/port" &
    pids+=($!)
    for _ in $(seq 100); do [ -s "$tmp/port" ] && break; sleep 0.05; done
    fport=$(head -1 "$tmp/port")
    [ -n "$fport" ] || { echo "smoke: faulty_echo.py $fault did not start"; exit 1; }
    got=0
    "$loadgen" --port "$fport" --mode stream --conns 1 --size 512 --window 8 --duration-ms 200 \
        --warmup-ms 0 --drain-ms 300 --order "$order" >/dev/null 2>"$tmp/err" || got=$?
    kill "${pids[-1]}"
    if [ "$got" != "$want" ] || { [ "$message" != - ] && ! grep -q "$message" "$tmp/err"; }; then
        echo "smoke: $fault/$order: exit $got (want $want), stderr:"; cat "$tmp/err"; exit 1
    fi
    echo "+ $fault/$order: exit $got as expected"
done <<<"$faults"
