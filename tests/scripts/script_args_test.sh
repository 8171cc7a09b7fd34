#!/usr/bin/env bash
# The command line of every script in scripts/ (lib.sh, which the others source, aside): --help
# prints a usage on standard output only and exits 0; an argument that no script takes prints
# the usage on standard error only and exits 2. Neither builds, installs or removes anything:
# a file in build/release/packages, which a release run removes first, is still there.
#   script_args_test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
packages=$root/build/release/packages
sentinel=$packages/.script_args_test
made_packages=
[ -d "$packages" ] || made_packages=1
mkdir -p "$packages"
touch "$sentinel"
cleanup() {
    rm -rf "$work"
    rm -f "$sentinel"
    if [ -n "$made_packages" ]; then rmdir "$packages" "$root/build/release" 2>/dev/null || true; fi
}
trap cleanup EXIT

failed=0
fail() {
    echo "script_args_test: $*" >&2
    failed=1
}
count=0
for script in "$root"/scripts/*; do
    [ -f "$script" ] && [ "$(basename "$script")" != lib.sh ] || continue
    name=scripts/$(basename "$script")
    # The arguments, the exit status, the stream with the usage, the one left empty.
    for case in "--help|0|out|err" "--no-such-option|2|err|out"; do
        IFS='|' read -r args status usage_in empty <<<"$case"
        read -r -a argv <<<"${args}"
        status_got=0
        timeout 60 "$script" "${argv[@]}" >"$work/out" 2>"$work/err" </dev/null || status_got=$?
        [ "$status_got" = "$status" ] || fail "$name $args exited $status_got, not $status"
        grep -q '^usage: ' "$work/$usage_in" || fail "$name $args: no usage on std$usage_in"
        [ ! -s "$work/$empty" ] || fail "$name $args wrote to std$empty: $(head -3 "$work/$empty")"
        [ -e "$sentinel" ] || fail "$name $args removed build/release/packages"
        touch "$sentinel"
        count=$((count + 1))
    done
done
[ "$failed" -eq 0 ] || exit 1
echo "script_args_test: $count command lines of the scripts: --help exits 0, an unknown argument 2"
