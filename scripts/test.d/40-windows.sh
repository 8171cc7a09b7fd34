# The Windows module, 32-bit and 64-bit, cross-built with mingw-w64; every test program runs
# under wine, in a wine prefix inside each build directory (created on first use, quietly).
# Where 32-bit programs cannot run (lib.sh win32_runs), the 32-bit build is still built whole,
# and its tests are the checks of its binaries (exports, imports); the 64-bit suite runs all.
# The 64-bit build has assertions on (its preset drops NDEBUG), so that the lock checks run on
# Windows; the 32-bit one is built with NDEBUG, as the released DLLs are.
source "$(dirname "$0")/../lib.sh"

# The detection of a machine that cannot run 32-bit programs, with stand-in loaders: before wine
# is installed, since it needs none.
check "lib.sh win32_runs" bash "$ROOT/tests/scripts/win32_runs_test.sh"

need_native
need_wine
need g++-mingw-w64-i686 g++-mingw-w64-x86-64
check "IOCP.h before and after windows.h" bash "$ROOT/tests/scripts/header_order_test.sh"

# Both word sizes are built and tested even when the first one fails; the part fails if either
# does.
win32_test_runs=ON
if ! win32_runs; then
    skipped "$WIN32_SKIP"
    win32_test_runs=OFF
fi
build_and_test mingw32 -DIOCP_TEST_RUNS="$win32_test_runs" || PART_STATUS=1
build_and_test mingw64 || PART_STATUS=1
end_part
