# Leaks and memory errors under valgrind, on the native build: runs with clients and a
# shutdown (failure injection, the model walk, resets) and 100 start/shutdown cycles.
# LeakSanitizer covers the whole suite in 30-sanitizers.sh; valgrind adds a second opinion
# on an uninstrumented build.
source "$(dirname "$0")/../lib.sh"
need valgrind
build_native
vg() {
    valgrind -q --leak-check=full --show-leak-kinds=definite,indirect \
        --errors-for-leak-kinds=definite,indirect --error-exitcode=9 "$@"
}
bin="$ROOT/build/native/bin"
check fault_tests vg "$bin/fault_tests"
check model_tests vg "$bin/model_tests"
check stress_tests vg "$bin/stress_tests" --gtest_filter='*TightLoop*:*Resets*:*HalfCloses*:*Inside*'
end_part
