# check_debian.sh PACKAGES VERSION: the Debian packages of scripts/release as a user takes them.
# - lintian, on the binary packages and the source package: no error and no warning (the
#   overrides carry their reasons);
# - what each package holds, its fields, symbols, shlibs and ldconfig trigger, the hardening of
#   the library and its NDEBUG build, the dbgsym package's debug file for the library's build-id;
# - installed with dpkg -i: pkg-config's flags for /usr (none but -lIOCP), the C host of the
#   examples built with pkg-config and with find_package against /usr and run, the C host's
#   tests of the examples built with find_package on the test kit and run, a crash in a
#   callback symbolised from the installed debug file; then purged. Packages left installed by
#   an earlier run are purged first.
set -euo pipefail
packages=$(realpath "$1") version=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=/usr/lib/$multiarch
names=(libiocp0 libiocp-dev libiocp0-dbgsym)
debs=()
for name in "${names[@]}"; do debs+=("$packages/${name}_$version-1_$arch.deb"); done
dsc=$packages/iocp_$version-1.dsc
work=$(mktemp -d)
# apt-get, not dpkg: it waits for the package lock that other installs on the machine may hold.
apt() { DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y -qq "$@" >/dev/null; }
# purge: removes those of the packages that dpkg knows, with their configuration.
purge() {
    local known=() name
    for name in "${names[@]}"; do
        if dpkg -s "$name" >/dev/null 2>&1; then known+=("$name"); fi
    done
    [ ${#known[@]} -eq 0 ] || apt purge "${known[@]}"
}
trap 'purge || true; rm -rf "$work"' EXIT

fail() {
    echo "check_debian: $*" >&2
    exit 1
}
# (No grep -q at the end of a pipe: with pipefail, the writer that it stops early fails it.)
# holds DEB PATH...: each PATH is in DEB.
holds() {
    local deb=$1 listing path
    shift
    listing=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|')
    for path in "$@"; do
        grep -qxF -- "$path" <<<"$listing" || fail "$(basename "$deb") lacks $path"
    done
}
field() { dpkg-deb -f "$1" "$2"; }
control() { dpkg-deb --ctrl-tarfile "$1" | tar -xO "./$2"; }

echo "-- lintian"
# Shown with the overrides and their reasons; judged without them (shown, they count as found).
lintian --show-overrides "${debs[@]}" "$dsc" 2>&1 | grep -v '^running with root' || true
lintian --fail-on error,warning "${debs[@]}" "$dsc" >/dev/null 2>&1 ||
    fail "lintian has errors or warnings"
echo "lintian: no error, no warning in ${names[*]} and $(basename "$dsc")"

echo "-- contents and fields"
lib=${debs[0]} dev=${debs[1]} dbg=${debs[2]}
holds "$lib" "$libdir/libIOCP.so.$version" "$libdir/libIOCP.so.0" \
    /usr/share/doc/libiocp0/copyright /usr/share/doc/libiocp0/changelog.gz \
    /usr/share/doc/libiocp0/changelog.Debian.gz
holds "$dev" /usr/include/IOCP.h /usr/include/IOCPErrors.h /usr/include/IOCPVersion.h \
    "$libdir/libIOCP.so" "$libdir/cmake/IOCP/IOCPConfig.cmake" \
    "$libdir/cmake/IOCP/IOCPTargets.cmake" "$libdir/pkgconfig/IOCP.pc" \
    /usr/share/doc/libiocp-dev/copyright /usr/share/doc/libiocp-dev/README.md.gz \
    /usr/share/doc/libiocp-dev/examples/c/echo.c /usr/share/doc/libiocp-dev/examples/c/Makefile \
    /usr/include/IOCPtest.h "$libdir/IOCP/libIOCPtest.so" \
    /usr/share/doc/libiocp-dev/examples/testing/c/host_test.c /usr/share/doc/libiocp-dev/docs/testing-hosts.md.gz \
    /usr/share/doc/libiocp-dev/examples/testing/python/test_host.py
if dpkg-deb -c "$lib" | grep 'include/\|\.so$' >/dev/null; then fail "libiocp0 holds development files"; fi
for deb in "$lib" "$dev"; do
    [ "$(field "$deb" Multi-Arch)" = same ] || fail "$(basename "$deb") is not Multi-Arch: same"
    field "$deb" Maintainer | grep -Eq '<[^@ ]+@[^> ]+>$' || fail "no maintainer address"
done
field "$lib" Depends | grep -q libc6 || fail "libiocp0 depends on no libc6"
field "$dev" Depends | grep -qF "libiocp0 (= $version-1)" || fail "libiocp-dev: $(field "$dev" Depends)"
[ "$(control "$lib" shlibs)" = "libIOCP 0 libiocp0 (>= $version)" ] ||
    fail "shlibs: $(control "$lib" shlibs)"
[ "$(control "$lib" symbols | grep -c '^ HX_IOCP_.*@Base')" = 8 ] || fail "symbols: not the 8 exports"
control "$lib" triggers | grep -qx 'activate-noawait ldconfig' || fail "no ldconfig trigger"
for script in postinst postrm; do
    if control "$lib" "$script" 2>/dev/null | grep -q ldconfig; then fail "$script calls ldconfig"; fi
done

dpkg-deb -x "$lib" "$work/lib"
dpkg-deb -x "$dbg" "$work/dbg"
so="$work/lib$libdir/libIOCP.so.$version"
readelf -lW "$so" | grep GNU_RELRO >/dev/null || fail "the library has no RELRO segment"
readelf -dW "$so" | grep BIND_NOW >/dev/null || fail "the library is not bound now"
nm -D "$so" | grep __stack_chk_fail >/dev/null || fail "the library has no stack protector"
id=$(readelf -n "$so" | sed -n 's/.*Build ID: //p')
[ -f "$work/dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" ] ||
    fail "libiocp0-dbgsym has no debug file for build-id $id"
if readelf -SW "$so" | grep '\.debug_info' >/dev/null; then fail "the library is not stripped"; fi
# The lock and thread-role assertions, which only a build without NDEBUG has, end the process
# with these texts.
if grep -a -e 'lock not held' -e 'not on the %s' "$so" >/dev/null; then
    fail "the library has the debug builds' assertions: it was built without NDEBUG"
fi
echo "libiocp0: $libdir/libIOCP.so.$version, RELRO, BIND_NOW, stack protector, NDEBUG, build-id $id"

echo "-- installed (apt-get install of the three files, through dpkg -i)"
purge
apt install "${debs[@]}"
[ "$(pkg-config --modversion IOCP)" = "$version" ] || fail "pkg-config IOCP: not $version"
# /usr/include and the multiarch directory are the system's: pkgconf drops them.
flags=$(pkg-config --cflags --libs IOCP | xargs)
[ "$flags" = -lIOCP ] || fail "pkg-config --cflags --libs IOCP: '$flags', not -lIOCP"
echo "pkg-config --cflags --libs IOCP: $flags"
examples=/usr/share/doc/libiocp-dev/examples/c
# check_host PROGRAM: links the installed library and passes the drive.
check_host() {
    local resolved
    resolved=$(ldd "$1" | sed -n 's/.*libIOCP[^ ]* => \([^ ]*\).*/\1/p')
    [ "$(realpath "$resolved")" = "$libdir/libIOCP.so.$version" ] ||
        fail "$1 loads '$resolved', not the installed library"
    /usr/bin/python3 "$root/tests/hosts/drive_echo.py" --seconds 2 -- "$1"
}
echo "pkg-config:"
cp -r "$examples" "$work/with-pkg-config"
make -s -C "$work/with-pkg-config" CFLAGS="-O2 -Wall -Wextra -Werror" >/dev/null
check_host "$work/with-pkg-config/echo-c"
# The library is in a directory of the loader's own: no run path for it.
if readelf -d "$work/with-pkg-config/echo-c" | grep -E 'R(UN)?PATH'; then
    fail "the example's Makefile wrote a run path for $libdir"
fi
echo "find_package:"
cmake -S "$examples" -B "$work/with-cmake" -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >/dev/null
cmake --build "$work/with-cmake" >/dev/null
check_host "$work/with-cmake/echo-c"
echo "the host's tests of the examples, on the installed test kit (IOCP::IOCPtest):"
cmake -S /usr/share/doc/libiocp-dev/examples/testing/c -B "$work/kit-host" \
    -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >/dev/null
cmake --build "$work/kit-host" >/dev/null
resolved=$(ldd "$work/kit-host/host-test" | sed -n 's/.*libIOCP[^ ]* => \([^ ]*\).*/\1/p')
[ "$resolved" = "$libdir/IOCP/libIOCPtest.so" ] || fail "host-test loads '$resolved', not the kit"
"$work/kit-host/host-test"
echo "a crash in a callback, with the installed libiocp0-dbgsym:"
cc -O2 -Wall -Wextra -Werror -o "$work/crash-host" "$root/tests/release/crash_host.c" \
    $(pkg-config --cflags --libs IOCP)
bash "$root/tests/release/crash_backtrace.sh" "$work/crash-host" /usr/lib/debug

purge
for name in "${names[@]}"; do
    if dpkg -s "$name" >/dev/null 2>&1; then fail "$name is still known to dpkg after the purge"; fi
done
[ ! -e "$libdir/libIOCP.so.0" ] || fail "$libdir/libIOCP.so.0 is left after the purge"
echo "-- purged ${names[*]}"
