# The load generator of bench/ against the echo host, briefly: a check of the benchmark suite
# itself, with no speed figures. Peers that need other packages are not built here.
source "$(dirname "$0")/../lib.sh"
need_native
need python3 iproute2
cmake -S "$ROOT" -B "$ROOT/build/bench-smoke" -DCMAKE_BUILD_TYPE=Release -DIOCP_BUILD_BENCH=ON \
    -DIOCP_BUILD_TESTS=OFF -DIOCP_WERROR=ON >/dev/null
cmake --build "$ROOT/build/bench-smoke" -j"$JOBS" --target loadgen echo >/dev/null
ctest --test-dir "$ROOT/build/bench-smoke" -L bench --output-on-failure
