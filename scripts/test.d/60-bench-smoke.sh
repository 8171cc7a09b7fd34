# The load generator of bench/ against the echo host, and the runners' machinery and report on a
# few short runs, briefly: a check of the benchmark suite itself, with no speed figures. Peers
# that need other packages are not built here. Then the wine runner's machinery on one short
# case, with the Win64 build where 32-bit programs cannot run (lib.sh win32_runs).
source "$(dirname "$0")/../lib.sh"
need_native
need_wine
need python3 python3-matplotlib iproute2 util-linux g++-mingw-w64-i686 g++-mingw-w64-x86-64
cmake -S "$ROOT" -B "$ROOT/build/bench-smoke" -DCMAKE_BUILD_TYPE=Release -DIOCP_BUILD_BENCH=ON \
    -DIOCP_BUILD_TESTS=OFF -DIOCP_WERROR=ON >/dev/null
cmake --build "$ROOT/build/bench-smoke" -j"$JOBS" --target loadgen iocp_echo iocp_http_hello echo_epoll \
    >/dev/null
counted ctest_counts ctest --test-dir "$ROOT/build/bench-smoke" -L bench --output-on-failure ||
    PART_STATUS=1
win32_runs || skipped "$WIN32_SKIP: the wine runner is checked with the Win64 build"
check "bench/smoke-wine.sh" "$ROOT/bench/smoke-wine.sh" "$ROOT/build/bench-smoke"
end_part
