# check_debug_files.sh PACKAGES VERSION: the debug files that scripts/release keeps beside the
# stripped packages.
# - each debug archive holds LICENSE;
# - Linux: the tarball's library is stripped; with the debug tarball unpacked over it, gdb
#   names the library's frame of a crash in a callback with its file and line;
# - Windows: each zip's IOCP.dll is stripped and names IOCP.dll.debug of the debug zip with its
#   CRC; with that file beside it, gdb finds the line of a function that the DLL does not
#   export, and without it does not.
set -euo pipefail
packages=$(realpath "$1") version=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/debug-only"

fail() {
    echo "check_debug_files: $*" >&2
    exit 1
}
# licensed DIR: the debug archive unpacked over DIR brought LICENSE.
licensed() { cmp -s "$root/LICENSE" "$1/LICENSE" || fail "$1 has no LICENSE"; }
stripped() {
    if "$1objdump" -h "$2" | grep '\.debug_info' >/dev/null; then fail "$2 is not stripped"; fi
}

top="IOCP-$version-Linux-$(uname -m)"
echo "-- $top.tar.gz with $top-debug.tar.gz"
tar -xzf "$packages/$top.tar.gz" -C "$work"
tar -xzf "$packages/$top-debug.tar.gz" -C "$work/debug-only"
licensed "$work/debug-only/$top"
tar -xzf "$packages/$top-debug.tar.gz" -C "$work"
stripped "" "$work/$top/lib/libIOCP.so.$version"
cc -O2 -Wall -Wextra -Werror -I"$work/$top/include" -o "$work/crash-host" \
    "$root/tests/release/crash_host.c" -L"$work/$top/lib" -Wl,-rpath,"$work/$top/lib" -lIOCP
bash "$root/tests/release/crash_backtrace.sh" "$work/crash-host" "$work/$top/lib/debug"

# check_windows BITS TRIPLE
check_windows() {
    local top="IOCP-$version-win$1" tools="$2-" dll link crc
    echo "-- $top.zip with $top-debug.zip"
    unzip -q "$packages/$top.zip" -d "$work"
    unzip -q "$packages/$top-debug.zip" -d "$work/debug-only"
    licensed "$work/debug-only/$top"
    unzip -oq "$packages/$top-debug.zip" -d "$work"
    dll="$work/$top/bin/IOCP.dll"
    stripped "$tools" "$dll"
    "$tools"objcopy --dump-section .gnu_debuglink="$work/link$1" "$dll"
    # The name, its NUL padding, then the CRC's 4 bytes, which may hold a NUL of their own.
    link=$(head -c -4 "$work/link$1" | tr -d '\0')
    [ "$link" = IOCP.dll.debug ] || fail "$top's IOCP.dll names '$link' as its debug file"
    crc=$(/usr/bin/python3 -c 'import sys, zlib
link = open(sys.argv[1], "rb").read()
debug = open(sys.argv[2], "rb").read()
print("match" if int.from_bytes(link[-4:], "little") == zlib.crc32(debug) else "differ")' \
        "$work/link$1" "$dll.debug")
    [ "$crc" = match ] || fail "$top: IOCP.dll.debug is not the file that IOCP.dll names"
    line=$(gdb-multiarch -nx -batch -ex "info line 'iocp::Listener::threadProc'" "$dll" 2>&1)
    grep -Eq '^Line [0-9]+ of ".*src/IOCP/[A-Za-z]+\.cpp"' <<<"$line" ||
        fail "gdb finds no line with IOCP.dll.debug: $line"
    mv "$dll.debug" "$work/aside$1"
    if gdb-multiarch -nx -batch -ex "info line 'iocp::Listener::threadProc'" "$dll" 2>&1 |
        grep '^Line [0-9]' >/dev/null; then
        fail "gdb finds the line even without IOCP.dll.debug"
    fi
    echo "IOCP.dll names IOCP.dll.debug (CRC matches); gdb: ${line%% and ends*}"
}
check_windows 32 i686-w64-mingw32
check_windows 64 x86_64-w64-mingw32
