#!/usr/bin/env bash
# lib.sh's performance_page_warning, which scripts/release runs first, in a small git history of
# its own: silent while docs/performance.md names a commit that holds the last change under
# src/, one warning line once src/ changed after it, when it names a commit the history lacks
# or none, and silent outside a checkout.
#   performance_page_test.sh
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib.sh"
tree=$(mktemp -d)
trap 'rm -rf "$tree" "$tree.copy"' EXIT
git_() { git -C "$tree" -c user.name=test -c user.email=test@example.invalid "$@"; }
commit() { git_ add -A && git_ commit -qm "$1" && git_ rev-parse --short HEAD; }
# page COMMIT: the page's first line as bench/ writes it, naming COMMIT.
page() {
    echo "Measured 2027-01-04 10:00 UTC on 15 CPUs, commit $1, with \`bench/run-all.sh\`." \
        >"$tree/docs/performance.md"
}

git_ init -q
mkdir "$tree/src" "$tree/docs"
echo 1 >"$tree/src/server.cpp"
page none && commit "the server" >/dev/null
measured=$(git_ rev-parse --short HEAD)
page "$measured"
echo notes >"$tree/docs/other.md"
commit "the page, measured at the server's commit" >/dev/null

failed=0
# expect TEXT CASE: the warning is TEXT (empty: none).
expect() {
    local got
    got=$(performance_page_warning "$1" 2>&1)
    if [ "$got" != "$2" ]; then
        echo "performance_page_test: $3: got '$got', not '${2:-no warning}'" >&2
        failed=1
    fi
}
warning="$(basename "$0"): warning: docs/performance.md was measured at"
expect "$tree" "" "the page measured at the last change under src/"

echo 2 >"$tree/src/server.cpp"
last=$(commit "a change under src/")
expect "$tree" "$warning $measured, before $last, the last change under src/; measure it again (bench/run-all.sh)" \
    "a change under src/ after the measured commit"

page 0000000
expect "$tree" "$warning 0000000, before $last, the last change under src/; measure it again (bench/run-all.sh)" \
    "a commit that the history lacks"

echo "no line naming a commit" >"$tree/docs/performance.md"
expect "$tree" "$(basename "$0"): warning: docs/performance.md names no commit it was measured at" \
    "no commit named"

page "$(git_ rev-parse --short HEAD)"
expect "$tree" "" "the page measured at a later commit"

cp -r "$tree" "$tree.copy" && rm -rf "$tree.copy/.git"
page "$measured" && cp "$tree/docs/performance.md" "$tree.copy/docs/"
expect "$tree.copy" "" "a tree without git history"

[ "$failed" -eq 0 ] || exit 1
echo "performance_page_test: 6 cases: one warning line exactly when the page is older than src/"
