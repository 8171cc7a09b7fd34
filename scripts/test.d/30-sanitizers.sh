# The whole native test suite under AddressSanitizer with UndefinedBehaviorSanitizer (leaks
# included, through LeakSanitizer), then under ThreadSanitizer with its lock-order checking.
# The modules are loaded with dlopen: every test program links the sanitizer runtime too.
source "$(dirname "$0")/../lib.sh"
need_native
cd "$ROOT"
for preset in asan tsan; do
    echo "-- $preset"
    cmake --preset "$preset" -S "$ROOT" >/dev/null
    cmake --build "$ROOT/build/$preset" -j"$JOBS"
    ctest --preset "$preset" -j"$JOBS"
done
