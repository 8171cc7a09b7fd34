# Shared by the scripts: package installs and the build directory.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=$(nproc 2>/dev/null || echo 2)

# ---- Command lines ---------------------------------------------------------------------------
# Every script reads its arguments before it does anything: --help prints its USAGE (set by the
# script) on standard output and exits 0; an argument it does not take prints why and the usage
# on standard error and exits 2.
help_and_exit() {
    printf '%s\n' "$USAGE"
    exit 0
}
# bad_argument TEXT: why, then the usage, on standard error; the exit status 2.
bad_argument() {
    printf '%s: %s\n%s\n' "$(basename "$0")" "$1" "$USAGE" >&2
    exit 2
}
# no_arguments ARG...: for a script that takes none but --help.
no_arguments() {
    [ $# -eq 0 ] || [ "$1" != --help ] || help_and_exit
    [ $# -eq 0 ] || bad_argument "unknown argument $1"
}

# ---- The performance page ------------------------------------------------------------------
# performance_page_warning TREE: one line on standard error when docs/performance.md of the git
# checkout TREE was measured at a commit that does not hold the last commit that changed src/
# (an older one, or one this history lacks), or names none. Nothing outside a checkout (the
# unpacked source tarball): there is no history to compare with.
performance_page_warning() {
    local tree=$1 page=$1/docs/performance.md measured last
    [ -e "$tree/.git" ] && command -v git >/dev/null || return 0
    last=$(git -C "$tree" -c safe.directory="$tree" log -1 --format=%h -- src)
    [ -n "$last" ] || return 0
    measured=$(sed -n 's/^Measured .*, commit \([0-9a-f]\{7,40\}\),.*/\1/p' "$page" | head -n 1)
    if [ -z "$measured" ]; then
        echo "$(basename "$0"): warning: docs/performance.md names no commit it was measured at" >&2
    elif ! git -C "$tree" -c safe.directory="$tree" merge-base --is-ancestor "$last" "$measured" \
        2>/dev/null; then
        echo "$(basename "$0"): warning: docs/performance.md was measured at $measured, before" \
            "$last, the last change under src/; measure it again (bench/run-all.sh)" >&2
    fi
}

# need PACKAGE...: installs the Debian packages that are missing (as root, or through sudo).
need() {
    local missing=()
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    if [ -z "${IOCP_APT_UPDATED:-}" ]; then
        $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
        export IOCP_APT_UPDATED=1
    fi
    # Another install may hold the package lock for a while: wait for it rather than fail.
    DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
        --no-install-recommends "${missing[@]}" >/dev/null
}

# The native build: compiler, CMake and GoogleTest's sources.
# systemtap-sdt-dev: <sys/sdt.h>, for the debug trace's USDT probe (docs/tracing.md).
need_native() { need build-essential cmake googletest systemtap-sdt-dev; }

build_native() {
    need_native
    cmake --preset native -S "$ROOT" >/dev/null
    cmake --build "$ROOT/build/native" -j"$JOBS"
}

# The project's version, as project(IOCP VERSION ...) of the top-level CMakeLists.txt sets it.
iocp_version() {
    sed -n 's/^project(IOCP VERSION \([0-9][0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt"
}

# wine for 32-bit and 64-bit programs; the 32-bit one comes from the i386 architecture, which is
# added (and the lists refreshed) only if missing.
need_wine() {
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        local sudo=""
        [ "$(id -u)" -eq 0 ] || sudo="sudo"
        $sudo dpkg --add-architecture i386
        $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
        export IOCP_APT_UPDATED=1
    fi
    need wine wine32:i386 wine64
}

# ---- What a part ran: scripts/test-all sums it up -------------------------------------------
# A part tallies its tests and checks, and names what it skipped, in the file IOCP_TALLY that
# test-all gives it (nowhere when a part runs alone): lines "count PASSED FAILED" and
# "skip TEXT".
PART=$(basename "$0" .sh)
PART_STATUS=0

tally() { echo "count $1 $2" >>"${IOCP_TALLY:-/dev/null}"; }

# skipped TEXT: one line in the part's output, and again in test-all's summary.
skipped() {
    echo "$PART: skipped: $1"
    echo "skip $1" >>"${IOCP_TALLY:-/dev/null}"
}

# check NAME COMMAND...: runs COMMAND in a subshell that stops at its first failing command and
# tallies it as one check; the part goes on after a failed check and fails at its end
# (end_part).
check() {
    local name=$1 status
    shift
    set +e
    (
        set -e
        "$@"
    )
    status=$?
    set -e
    if [ "$status" -eq 0 ]; then
        tally 1 0
    else
        echo "$PART: $name: failed" >&2
        tally 0 1
        PART_STATUS=1
    fi
}

end_part() { exit "$PART_STATUS"; }

# counted PARSER COMMAND...: runs COMMAND with its output shown and kept, and tallies the
# "PASSED FAILED" that PARSER reads from it; output in which PARSER finds no count counts as a
# failed test. COMMAND's status.
counted() {
    local parser=$1 log status=0 counts
    shift
    log=$(mktemp)
    "$@" 2>&1 | tee "$log" || status=$?
    counts=$("$parser" <"$log" || true)
    rm -f "$log"
    if [ -z "$counts" ]; then
        echo "$PART: $* reported no tests" >&2
        tally 0 1
        return 1
    fi
    tally $counts
    return "$status"
}

# ctest's closing line: "100% tests passed, 0 tests failed out of 90".
ctest_counts() {
    sed -nE 's/.*tests passed, ([0-9]+) tests failed out of ([0-9]+).*/\2 \1/p' | tail -n 1 |
        awk '{print $1 - $2, $2}'
}

# pytest's closing line: "10 passed in 0.23s", "1 failed, 9 passed, 1 xfailed in 0.50s".
pytest_counts() {
    grep -E '^(=+ )?[0-9]+ [a-z]+.* in [0-9.]+s' | tail -n 1 | awk '{
        p = f = 0
        for (i = 1; i < NF; i++) {
            word = $(i + 1)
            sub(/,$/, "", word)
            if (word == "passed") p = $i
            if (word == "failed" || word == "error" || word == "errors") f += $i
        }
        print p, f
    }'
}

# build_and_test PRESET [CMAKE ARGS...]: configures and builds the preset's directory, then runs
# its tests, tallied; a build that fails counts as one failed test. False when either failed.
build_and_test() {
    local preset=$1
    shift
    echo "-- $preset"
    if ! { cmake --preset "$preset" -S "$ROOT" "$@" >/dev/null &&
        cmake --build "$ROOT/build/$preset" -j"$JOBS"; }; then
        echo "$PART: the $preset build failed" >&2
        tally 0 1
        return 1
    fi
    (cd "$ROOT" && counted ctest_counts ctest --preset "$preset" -j"$JOBS")
}

# ---- 32-bit programs ------------------------------------------------------------------------
# Some kernels run no 32-bit program (no IA-32 emulation): wine's 32-bit loader, an i386
# program, then fails to start with ENOEXEC. win32_runs says whether the runs of 32-bit Windows
# programs happen here, trying that loader (need_wine first); when they do not, it names the
# reason in WIN32_SKIP. IOCP_SKIP_WIN32_RUNS=1 skips them on any machine. Any other failure of
# the loader is no reason to skip: the runs go ahead and show wine's reason as they fail.
WINE32_LOADER=/usr/lib/wine/wine
win32_runs() {
    WIN32_SKIP=
    if [ "${IOCP_SKIP_WIN32_RUNS:-0}" != 0 ]; then
        WIN32_SKIP="the runs of 32-bit programs (IOCP_SKIP_WIN32_RUNS is set)"
        return 1
    fi
    local out status=0
    # bash itself runs it: on ENOEXEC it says so (execvp would hand the file to /bin/sh).
    out=$(LC_ALL=C "$WINE32_LOADER" --version 2>&1) || status=$?
    [ "$status" -ne 0 ] || return 0
    if [ "$status" -eq 126 ] && grep -q 'Exec format error' <<<"$out"; then
        WIN32_SKIP="the runs of 32-bit programs (this machine cannot run them:"
        WIN32_SKIP+=" $WINE32_LOADER: Exec format error)"
        return 1
    fi
    echo "$PART: wine's 32-bit loader failed with status $status: $out" >&2
    return 0
}
