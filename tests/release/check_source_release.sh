# check_source_release.sh PACKAGES VERSION: the source tarball of PACKAGES releases itself, and
# the release is reproducible.
# - The Debian source package: its .orig.tar.gz is the source tarball; dpkg-source -x unpacks it
#   (checking its files' sums) into the tree with debian/, whose changelog has the version and
#   the date of CHANGELOG.md's section for it.
# - The source tarball unpacked into an empty directory, where git cannot run (the git on PATH
#   fails): scripts/release builds every package again, and the package build runs the native
#   test suite (whatever DEB_BUILD_OPTIONS the caller has);
# - those packages, built in another directory from another kind of tree, are PACKAGES' own
#   byte for byte: the two SHA256SUMS are equal (the files that differ are named).
set -euo pipefail
packages=$(realpath "$1") version=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "check_source_release: $*" >&2
    exit 1
}

echo "-- iocp_$version-1.dsc"
cmp "$packages/iocp_$version.orig.tar.gz" "$packages/iocp-$version.tar.gz" ||
    fail "the .orig.tar.gz is not the source tarball"
if ! (cd "$work" && dpkg-source -x "$packages/iocp_$version-1.dsc" dsc >"$work/dsc.log" 2>&1); then
    cat "$work/dsc.log" >&2
    fail "dpkg-source cannot unpack iocp_$version-1.dsc"
fi
changelog=$work/dsc/debian/changelog
[ "$(dpkg-parsechangelog -l "$changelog" -S Version)" = "$version-1" ] ||
    fail "the Debian changelog is of $(dpkg-parsechangelog -l "$changelog" -S Version)"
date=$(sed -n "s/^## ${version//./\\.} (\([0-9-]*\))\$/\1/p" "$root/CHANGELOG.md")
[ "$(date -u -d "$(dpkg-parsechangelog -l "$changelog" -S Date)" +%F)" = "$date" ] ||
    fail "the Debian changelog's date is not $date, CHANGELOG.md's for $version"
echo "dpkg-source -x: the tree with debian/, changelog $version-1 of $date"

echo "-- scripts/release in the unpacked source tarball, with no git"
mkdir "$work/empty" "$work/no-git"
printf '#!/bin/sh\necho "git $*: no git here" >&2\nexit 1\n' >"$work/no-git/git"
chmod +x "$work/no-git/git"
tar -xzf "$packages/iocp-$version.tar.gz" -C "$work/empty"
tree=$work/empty/iocp-$version
if ! (cd "$tree" && PATH="$work/no-git:$PATH" env -u DEB_BUILD_OPTIONS ./scripts/release \
    >"$work/release.log" 2>&1); then
    tail -30 "$work/release.log" >&2
    fail "scripts/release failed in the unpacked source tarball"
fi
tests=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$tree/build/release/debian/build.log" |
    tail -n 1 || true)
grep -Eq ', 0 tests failed out of [1-9]' <<<"$tests" ||
    fail "the package build ran no test suite, or a test failed: '$tests'"
echo "scripts/release: every package; the package build's tests: $tests"

echo "-- the same bytes from both trees"
if ! diff "$packages/SHA256SUMS" "$tree/build/release/packages/SHA256SUMS" >"$work/sums.diff"; then
    cat "$work/sums.diff" >&2
    fail "the packages differ: $(sed -n 's/^[<>] [0-9a-f]*  //p' "$work/sums.diff" | sort -u | tr '\n' ' ')"
fi
echo "$(wc -l <"$packages/SHA256SUMS") packages with the same SHA-256 from $(dirname "$packages") and $tree"
