# The native build installed into a prefix of its own and used from there as another project
# would: the C host of the installed examples built once with find_package(IOCP) and once with
# pkg-config, each run against loopback clients.
source "$(dirname "$0")/../lib.sh"
need pkgconf python3
build_native >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$ROOT/build/native" --prefix "$prefix" >/dev/null

fail() {
    echo "12-install: $*" >&2
    exit 1
}

version=$(iocp_version)
major=${version%%.*}
lib="$prefix/lib"

# The library under its full version, the soname link, the link for the linker; nothing else.
[ -f "$lib/libIOCP.so.$version" ] || fail "no $lib/libIOCP.so.$version"
[ "$(readlink "$lib/libIOCP.so.$major")" = "libIOCP.so.$version" ] || fail "libIOCP.so.$major is no link"
[ "$(readlink "$lib/libIOCP.so")" = "libIOCP.so.$major" ] || fail "libIOCP.so is no link"
soname=$(readelf -d "$lib/libIOCP.so.$version" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = "libIOCP.so.$major" ] || fail "soname is '$soname', not libIOCP.so.$major"
cmake -DMODULE="$lib/libIOCP.so.$version" -P "$ROOT/tests/check_exports.cmake"
for header in IOCP.h IOCPErrors.h; do
    cmp "$ROOT/include/$header" "$prefix/include/$header" || fail "the installed $header differs"
done
grep -qx "#define HX_IOCP_VERSION_STRING \"$version\"" "$prefix/include/IOCPVersion.h" ||
    fail "the installed IOCPVersion.h is not of version $version"
# The test kit with the files to build against the library: its header and its module, in a
# folder of its own, so that neither the linker nor the loader takes it for the library.
[ -f "$lib/IOCP/libIOCPtest.so" ] || fail "no test kit at $lib/IOCP/libIOCPtest.so"
cmp "$ROOT/include/IOCPtest.h" "$prefix/include/IOCPtest.h" || fail "the installed IOCPtest.h differs"
stray=$(find "$prefix" \( -name '*IOCPtest*' ! -path "$lib/IOCP/libIOCPtest.so" \
    ! -path "$prefix/include/IOCPtest.h" \) -o -path "$prefix/bin")
[ -z "$stray" ] || fail "installed what is not shipped: $stray"

export PKG_CONFIG_PATH="$lib/pkgconfig"
[ "$(pkg-config --modversion IOCP)" = "$version" ] || fail "pkg-config IOCP is not version $version"

# check_host DIR: the echo host built in DIR links the installed library and passes the drive.
check_host() {
    local resolved
    resolved=$(ldd "$1/echo-c" | sed -n 's/.*libIOCP[^ ]* => \([^ ]*\).*/\1/p')
    [ "$(realpath "$resolved")" = "$(realpath "$lib/libIOCP.so.$version")" ] ||
        fail "$1/echo-c loads '$resolved', not the installed library"
    /usr/bin/python3 "$ROOT/tests/hosts/drive_echo.py" --seconds 2 -- "$1/echo-c"
}

examples="$prefix/share/doc/IOCP/examples/c"
echo "-- find_package(IOCP)"
cmake -S "$examples" -B "$work/with-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >/dev/null
cmake --build "$work/with-cmake" >/dev/null
check_host "$work/with-cmake"

echo "-- pkg-config IOCP"
cp -r "$examples" "$work/with-pkg-config"
make -s -C "$work/with-pkg-config" CFLAGS="-O2 -Wall -Wextra -Werror" >/dev/null
check_host "$work/with-pkg-config"

# A library in a directory of the loader's own (the Debian package's) gets no run path; the
# pkg-config here says the library is there.
multiarch=$(cc -print-multiarch)
printf '#!/bin/sh\ncase "$*" in *libdir*) echo /usr/lib/%s ;; esac\n' "$multiarch" >"$work/pkg-config"
chmod +x "$work/pkg-config"
link=$(make -s -n -C "$work/with-pkg-config" -B PKG_CONFIG="$work/pkg-config")
if grep -q rpath <<<"$link"; then fail "a run path for /usr/lib/$multiarch: $link"; fi
echo "12-install: the Makefile's link for a library in /usr/lib/$multiarch has no run path"

echo "-- find_package(IOCP): the host's tests on the test kit (IOCP::IOCPtest)"
cmake -S "$prefix/share/doc/IOCP/examples/testing/c" -B "$work/kit-host" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >/dev/null
cmake --build "$work/kit-host" >/dev/null
resolved=$(ldd "$work/kit-host/host-test" | sed -n 's/.*libIOCP[^ ]* => \([^ ]*\).*/\1/p')
[ "$(realpath "$resolved")" = "$(realpath "$lib/IOCP/libIOCPtest.so")" ] ||
    fail "host-test loads '$resolved', not the installed test kit"
ctest --test-dir "$work/kit-host" --output-on-failure --timeout 60 >/dev/null ||
    fail "the host's tests on the installed test kit failed"
