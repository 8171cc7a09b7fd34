#!/usr/bin/env bash
# win32_runs_test.sh: lib.sh's win32_runs, with stand-ins for wine's 32-bit loader (set in
# WINE32_LOADER after lib.sh is sourced, as no normal run does). Only a loader that the kernel
# refuses with ENOEXEC, or IOCP_SKIP_WIN32_RUNS other than 0, skips the 32-bit runs, with the
# reason in WIN32_SKIP; a loader that starts, is missing, may not be executed or fails after
# its start lets them go ahead, and every failure is shown with its status and what it said.
# Needs no wine. Ends with "N passed, N failed"; fails when one case does.
source "$(dirname "$0")/../../scripts/lib.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A loader that starts.
printf '#!/bin/sh\necho "wine-8.0 (stand-in)"\n' >"$work/runs"
# An i386 ELF header cut short, which the kernel refuses with ENOEXEC as it refuses a whole i386
# program where there is no IA-32 emulation; bash, which starts it, then says "cannot execute
# binary file: Exec format error" with status 126. No #! line and a NUL byte in it: bash would
# run a text file that the kernel refuses as a script of its own.
printf '\177ELF\1\1\1\0\0\0\0\0\0\0\0\0\2\0\3\0' >"$work/i386"
# A loader that starts and fails: wine's own reason.
printf '#!/bin/sh\necho "wine: could not load ntdll.so" >&2\nexit 1\n' >"$work/fails"
chmod +x "$work/runs" "$work/i386" "$work/fails"
# Status 126 for another reason than ENOEXEC: a file without the execute bit.
cp "$work/runs" "$work/no-x"
chmod -x "$work/no-x"

passed=0
failed=0

# expect NAME EXPECTED ACTUAL: one assertion.
expect() {
    if [ "$2" = "$3" ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "win32_runs_test: $1: expected [$2], got [$3]" >&2
    fi
}

# The ENOEXEC stand-in takes the kernel's path here, as a real i386 loader does where the
# kernel refuses it.
status=0
out=$(LC_ALL=C "$work/i386" --version 2>&1) || status=$?
expect "the i386 stand-in, started by bash: status" 126 "$status"
expect "the i386 stand-in, started by bash: says" yes \
    "$(grep -q 'Exec format error' <<<"$out" && echo yes || echo "no: $out")"

# run_case NAME LOADER IOCP_SKIP_WIN32_RUNS STATUS WIN32_SKIP [SAYS...]: win32_runs with LOADER
# (and IOCP_SKIP_WIN32_RUNS unset when empty) returns STATUS and leaves WIN32_SKIP; its standard
# error holds each SAYS, and is empty when none is given.
run_case() {
    local name=$1 status=0 err said
    WINE32_LOADER=$2
    if [ -n "$3" ]; then export IOCP_SKIP_WIN32_RUNS=$3; else unset IOCP_SKIP_WIN32_RUNS; fi
    WIN32_SKIP=stale
    win32_runs 2>"$work/err" || status=$?
    err=$(<"$work/err")
    expect "$name: status" "$4" "$status"
    expect "$name: WIN32_SKIP" "$5" "$WIN32_SKIP"
    shift 5
    if [ $# -eq 0 ]; then
        expect "$name: standard error" "" "$err"
    fi
    for said in "$@"; do
        expect "$name: standard error holds [$said]" yes \
            "$(grep -qF -- "$said" <<<"$err" && echo yes || echo "no: $err")"
    done
}

skip_set="the runs of 32-bit programs (IOCP_SKIP_WIN32_RUNS is set)"
refused="the runs of 32-bit programs (this machine cannot run them: $work/i386: Exec format error)"
run_case "a loader that starts" "$work/runs" "" 0 ""
run_case "a loader that starts, IOCP_SKIP_WIN32_RUNS=0" "$work/runs" 0 0 ""
run_case "a loader that starts, IOCP_SKIP_WIN32_RUNS=1" "$work/runs" 1 1 "$skip_set"
run_case "a loader refused with ENOEXEC" "$work/i386" "" 1 "$refused"
run_case "a loader refused with ENOEXEC, IOCP_SKIP_WIN32_RUNS=1" "$work/i386" 1 1 "$skip_set"
# Any other failure: the runs go ahead, and what the loader's start said is shown.
run_case "no loader" "$work/missing" "" 0 "" \
    "wine's 32-bit loader failed with status 127: " "$work/missing: No such file or directory"
run_case "a loader without the execute bit" "$work/no-x" "" 0 "" \
    "wine's 32-bit loader failed with status 126: " "$work/no-x: Permission denied"
run_case "a loader that fails" "$work/fails" "" 0 "" \
    "wine's 32-bit loader failed with status 1: " "wine: could not load ntdll.so"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
