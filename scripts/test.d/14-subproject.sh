# The library as a subproject: tests/subproject takes the source tree in with add_subdirectory
# (and, configured only, with FetchContent) and links IOCP::IOCP. By default its build builds our
# library and nothing else of ours (no example hosts, no test module, no tests) and its install
# installs its own files only; with IOCP_BUILD_EXAMPLES, IOCP_INSTALL and IOCP_BUILD_TESTS on it
# builds and installs what a build of ours does, beside targets of its own named echo and chat;
# our programs then go to a bin/ of our own, with the module they load, and a program of the
# consumer's own at bin/echo (with Makefiles and with Ninja) stays the consumer's.
# Its programs, compiled as C89 and as C++98, run with the version of project(IOCP VERSION ...),
# and IOCP.h copied alone compiles in both languages.
source "$(dirname "$0")/../lib.sh"
need_native

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "14-subproject: $*" >&2
    exit 1
}
version=$(iocp_version)

# objects_of BUILD: the targets that have objects in BUILD, each as DIR/TARGET, in one line.
objects_of() {
    (cd "$1" && find . -name '*.o' | sed -E 's#^\./##; s#^(.*/)?CMakeFiles/([^/]+)\.dir/.*#\1\2#' |
        sort -u | tr '\n' ' ')
}
# files_in DIR: every file and link under DIR, by its path in DIR, in one line.
files_in() { (cd "$1" && find . ! -type d | sed 's#^\./##' | sort | tr '\n' ' '); }
library="libIOCP.so libIOCP.so.0 libIOCP.so.$version"

echo "-- add_subdirectory, defaults: our library alone"
build="$work/consumer"
cmake -S "$ROOT/tests/subproject" -B "$build" -DIOCP_SOURCE_DIR="$ROOT" >/dev/null
cmake --build "$build" -j"$JOBS" >/dev/null
for consumer in consumer-c consumer-cpp; do
    got=$("$build/$consumer")
    [ "$got" = "IOCP $version ($version), 0 clients" ] || fail "$consumer printed '$got'"
done
got=$(objects_of "$build")
[ "$got" = "consumer-c consumer-cpp iocp/IOCP iocp/iocp_core " ] ||
    fail "the subproject's build compiled more than the library: $got"
got=$(files_in "$build/bin")
[ "$got" = "$library " ] || fail "the subproject's build put into bin/: $got"
ctest --test-dir "$build" -N | grep -qx 'Total Tests: 0' || fail "ctest lists tests of ours"
[ ! -e "$build/CPackConfig.cmake" ] || fail "the subproject wrote the consumer's CPackConfig"
cmake --install "$build" --prefix "$work/installed" >/dev/null
got=$(files_in "$work/installed")
[ "$got" = "bin/consumer-c bin/consumer-cpp " ] || fail "the consumer's install installed: $got"

echo "-- add_subdirectory, the consumer installing IOCP::IOCP with its programs"
cmake "$build" -DCONSUMER_SHIPS_IOCP=ON >/dev/null
cmake --install "$build" --prefix "$work/shipped" >/dev/null
got=$(files_in "$work/shipped")
expected="bin/consumer-c bin/consumer-cpp include/IOCP.h include/IOCPErrors.h include/IOCPVersion.h"
expected+=" lib/libIOCP.so lib/libIOCP.so.0 lib/libIOCP.so.$version "
[ "$got" = "$expected" ] || fail "install(TARGETS IOCP) of the consumer installed: $got"

echo "-- FetchContent, defaults: our library's targets alone, no install rules"
fetched="$work/fetched"
cmake -S "$ROOT/tests/subproject" -B "$fetched" -DIOCP_SOURCE_DIR="$ROOT" -DCONSUMER_FETCH=ON \
    >/dev/null
targets=$(cmake --build "$fetched" --target help | sed -n 's/^\.\.\. //p')
grep -qx IOCP <<<"$targets" || fail "FetchContent gives no IOCP target"
for target in IOCPtest iocp_core_test iocp_echo iocp_chat iocp_http_hello unit_tests; do
    ! grep -qx "$target" <<<"$targets" || fail "FetchContent defines our target $target"
done
ours="$fetched/_deps/iocp-build"
[ -f "$ours/cmake_install.cmake" ] || fail "FetchContent wrote no install script of ours"
rules=$(grep -rl --include=cmake_install.cmake 'file(INSTALL' "$ours" || true)
[ -z "$rules" ] || fail "FetchContent gives install rules of ours: $rules"

echo "-- add_subdirectory with IOCP_BUILD_EXAMPLES and IOCP_INSTALL on"
cmake "$build" -DCONSUMER_SHIPS_IOCP=OFF -DIOCP_BUILD_EXAMPLES=ON -DIOCP_INSTALL=ON >/dev/null
cmake --build "$build" -j"$JOBS" >/dev/null
got=$(files_in "$build/bin")
[ "$got" = "$library " ] || fail "with the examples, the consumer's bin/ holds: $got"
got=$(files_in "$build/iocp/bin")
[ "$got" = "chat echo http-hello libIOCP.so.$version " ] || fail "with the examples, our bin/ holds: $got"
cmake --install "$build" --prefix "$work/all" >/dev/null
for file in consumer-c consumer-cpp "libIOCP.so.$version" IOCP.h IOCPVersion.h IOCPConfig.cmake \
    IOCP.pc README.md; do
    [ -n "$(find "$work/all" -name "$file")" ] || fail "with IOCP_INSTALL, $file is not installed"
done

# serves_from_own_bin ECHO: our echo host loads the module beside it: its start on a port in use
# fails at the bind, in words.
serves_from_own_bin() {
    /usr/bin/python3 -c '
import socket, subprocess, sys
with socket.socket() as holder:
    holder.bind(("0.0.0.0", 0))
    holder.listen()
    run = subprocess.run([sys.argv[1], "--port=%d" % holder.getsockname()[1]], timeout=60,
                         stdin=subprocess.DEVNULL, capture_output=True, text=True)
sys.exit(0 if "address already in use (WSAEADDRINUSE, 10048)" in run.stderr else run.stderr)
' "$1"
}
for generator in "Unix Makefiles" Ninja; do
    echo "-- add_subdirectory with IOCP_BUILD_EXAMPLES, the consumer's own bin/echo ($generator)"
    own="$work/own-bin-${generator// /-}"
    cmake -S "$ROOT/tests/subproject" -B "$own" -G "$generator" -DIOCP_SOURCE_DIR="$ROOT" \
        -DCONSUMER_BIN=ON -DIOCP_BUILD_EXAMPLES=ON >"$work/configure.log" 2>&1 ||
        fail "$generator: the configure failed: $(cat "$work/configure.log")"
    cmake --build "$own" -j"$JOBS" >"$work/build.log" 2>&1 ||
        fail "$generator: the build failed: $(tail -5 "$work/build.log")"
    got=$("$own/bin/echo")
    [ "$got" = "IOCP $version ($version), 0 clients" ] || fail "$generator: bin/echo printed '$got'"
    serves_from_own_bin "$own/iocp/bin/echo" || fail "$generator: our echo did not load its module"
done

echo "-- add_subdirectory with IOCP_BUILD_TESTS on too"
cmake "$build" -DIOCP_BUILD_TESTS=ON >/dev/null
targets=$(cmake --build "$build" --target help | sed -n 's/^\.\.\. //p')
for target in unit_tests host_tests IOCPtest; do
    grep -qx "$target" <<<"$targets" || fail "IOCP_BUILD_TESTS=ON gives no $target target"
done

echo "-- IOCP.h copied alone"
mkdir "$work/alone"
cp "$ROOT/include/IOCP.h" "$work/alone/"
printf '#include "IOCP.h"\nint main(void) { return HX_IOCP_MAX_BUFFER_SIZE != 1024; }\n' \
    >"$work/alone/host.c"
cc -std=c89 -pedantic-errors -Wall -Wextra -Werror -fsyntax-only "$work/alone/host.c"
c++ -std=c++98 -pedantic-errors -Wall -Wextra -Werror -fsyntax-only -x c++ "$work/alone/host.c"
echo "14-subproject: a subproject builds and installs only its own files and IOCP::IOCP" \
    "(version $version); the options give ours"
