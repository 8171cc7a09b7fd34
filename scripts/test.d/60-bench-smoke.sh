# The load generator of bench/ against the echo host, and the runners' machinery and report on a
# few short runs, briefly: a check of the benchmark suite itself, with no speed figures. Peers
# that need other packages are not built here.
source "$(dirname "$0")/../lib.sh"
need_native
need python3 python3-matplotlib iproute2 util-linux
cmake -S "$ROOT" -B "$ROOT/build/bench-smoke" -DCMAKE_BUILD_TYPE=Release -DIOCP_BUILD_BENCH=ON \
    -DIOCP_BUILD_TESTS=OFF -DIOCP_WERROR=ON >/dev/null
cmake --build "$ROOT/build/bench-smoke" -j"$JOBS" --target loadgen echo echo_epoll >/dev/null
ctest --test-dir "$ROOT/build/bench-smoke" -L bench --output-on-failure
