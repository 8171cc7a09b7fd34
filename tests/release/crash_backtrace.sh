# crash_backtrace.sh HOST DEBUG_DIR: runs HOST (tests/release/crash_host.c built against a
# stripped release library) under gdb, whose debug-file-directory is DEBUG_DIR, and checks that
# the backtrace of its crash names the library's frame that called the callback with its
# source file and line. Prints the backtrace.
set -euo pipefail
host=$1 debug_dir=$2

backtrace() {
    timeout 120 gdb -nx -batch -iex 'set debuginfod enabled off' \
        -iex "set debug-file-directory $1" -ex 'set disable-randomization off' -ex run -ex bt \
        "$host" 2>&1
}
trace=$(backtrace "$debug_dir")
if ! grep -q 'SIGSEGV' <<<"$trace"; then
    echo "$trace" >&2
    echo "crash_backtrace: $host did not crash under gdb" >&2
    exit 1
fi
frames=$(grep '^#[0-9]' <<<"$trace")
echo "$frames"
# The frame below the callback: the library's, named with its file and line.
caller=$(grep -A1 ' onConnect ' <<<"$frames" | sed -n 2p)
if ! grep -Eq ' in [A-Za-z_].* at .*src/[^ ]+\.cpp:[0-9]+$' <<<"$caller"; then
    echo "crash_backtrace: the callback's caller is not symbolised: $caller" >&2
    exit 1
fi
# Without the debug file the same frame has no source line: it is the file that names it.
if backtrace /nonexistent | grep -A1 ' onConnect ' | sed -n 2p | grep -q '\.cpp:[0-9]'; then
    echo "crash_backtrace: the frame has a source line even without $debug_dir" >&2
    exit 1
fi
echo "crash_backtrace: symbolised from $debug_dir: $caller"
