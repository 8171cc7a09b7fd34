# The library as a subproject: tests/subproject takes the source tree in with add_subdirectory
# and links IOCP::IOCP. Its build builds none of our tests unless asked, its programs compiled as
# C89 and as C++98 run with the version of project(IOCP VERSION ...), and IOCP.h copied alone
# compiles in both languages.
source "$(dirname "$0")/../lib.sh"
need_native

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "14-subproject: $*" >&2
    exit 1
}
version=$(iocp_version)

echo "-- add_subdirectory, IOCP::IOCP"
build="$work/consumer"
cmake -S "$ROOT/tests/subproject" -B "$build" -DIOCP_SOURCE_DIR="$ROOT" >/dev/null
cmake --build "$build" -j"$JOBS" >/dev/null
for consumer in consumer-c consumer-cpp; do
    got=$("$build/$consumer")
    [ "$got" = "IOCP $version ($version), 0 clients" ] || fail "$consumer printed '$got'"
done
built_tests=$(find "$build" -type f \( -name '*_tests' -o -name 'libgtest*' \))
[ -z "$built_tests" ] || fail "the subproject's build built our tests: $built_tests"
ctest --test-dir "$build" -N | grep -qx 'Total Tests: 0' || fail "ctest lists tests of ours"
[ ! -e "$build/CPackConfig.cmake" ] || fail "the subproject wrote the consumer's CPackConfig"

echo "-- add_subdirectory with IOCP_BUILD_TESTS=ON"
cmake -S "$ROOT/tests/subproject" -B "$work/asked" -DIOCP_SOURCE_DIR="$ROOT" \
    -DIOCP_BUILD_TESTS=ON >/dev/null
targets=$(cmake --build "$work/asked" --target help)
grep -qx '\.\.\. unit_tests' <<<"$targets" || fail "IOCP_BUILD_TESTS=ON gives no unit_tests target"

echo "-- IOCP.h copied alone"
mkdir "$work/alone"
cp "$ROOT/include/IOCP.h" "$work/alone/"
printf '#include "IOCP.h"\nint main(void) { return HX_IOCP_MAX_BUFFER_SIZE != 1024; }\n' \
    >"$work/alone/host.c"
cc -std=c89 -pedantic-errors -Wall -Wextra -Werror -fsyntax-only "$work/alone/host.c"
c++ -std=c++98 -pedantic-errors -Wall -Wextra -Werror -fsyntax-only -x c++ "$work/alone/host.c"
echo "14-subproject: IOCP::IOCP linked from a subproject, no tests built, version $version"
