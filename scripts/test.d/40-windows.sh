# The Windows module, 32-bit and 64-bit, cross-built with mingw-w64; every test program runs
# under wine, in a wine prefix inside each build directory (created on first use, quietly).
source "$(dirname "$0")/../lib.sh"

need_native
need_wine
need g++-mingw-w64-i686 g++-mingw-w64-x86-64

# Both word sizes are tested even when the first one's tests fail; the part fails if either does.
status=0
for preset in mingw32 mingw64; do
    echo "-- $preset"
    cmake --preset "$preset" -S "$ROOT" >/dev/null
    cmake --build "$ROOT/build/$preset" -j"$JOBS"
    (cd "$ROOT" && ctest --preset "$preset" -j"$JOBS") || status=1
done
exit "$status"
