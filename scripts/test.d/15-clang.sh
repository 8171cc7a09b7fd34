# The whole project built with clang (the clang preset: Debug, warnings as errors), whose
# thread-safety analysis (-Wthread-safety, with -Wthread-safety-beta for the lock order) checks
# the lock annotations of src/platform/annotations.h at compile time: which mutex guards a
# field, which a function needs held or must not hold, which is taken before which. Then the
# unit tests of that build; the integration suites run in the other parts.
source "$(dirname "$0")/../lib.sh"
need_native
need clang

echo "-- clang"
if ! { cmake --preset clang -S "$ROOT" >/dev/null &&
    cmake --build "$ROOT/build/clang" -j"$JOBS"; }; then
    echo "$PART: the clang build failed" >&2
    tally 0 1
    exit 1
fi

# ctest names each test after its suite: the unit tests are those of the suites that the unit
# test program lists.
suites=$("$ROOT/build/clang/bin/unit_tests" --gtest_list_tests | sed -n 's/^\([^ ].*\)\.$/\1/p' |
    paste -sd'|')
[ -n "$suites" ] || { echo "$PART: unit_tests lists no suite" >&2; tally 0 1; exit 1; }
(cd "$ROOT" && counted ctest_counts ctest --preset clang -j"$JOBS" -R "^($suites)\.")
