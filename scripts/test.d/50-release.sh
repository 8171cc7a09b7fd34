# The packages of scripts/release, checked as a user takes them:
# - the Debian packages (tests/release/check_debian.sh): lintian, contents, fields, installed
#   with dpkg, the C host built against them and run, a crash symbolised, purged;
# - the tarball: what it holds, and the C host of its examples built with find_package and run;
# - the source tarball: the tracked files; SHA256SUMS: every package;
# - the source tarball releases itself (tests/release/check_source_release.sh): the Debian
#   source package unpacks, and scripts/release run in the unpacked source tarball, with no
#   git, builds every package again (the package build running the tests), the same bytes;
# - the debug files (tests/release/check_debug_files.sh) and the Python sdist and wheel
#   (tests/release/check_python.sh);
# - each Windows zip: what it holds; IOCP.dll's exports, imports and version resource; IOCP.lib
#   linked by lld-link into a program without a C run-time, whose imports are the eight plain
#   names and which runs under wine; the C host cross-built with the zip's CMake package (so
#   with the MinGW import library) and run under wine.
# - scripts/release's one-line warning when docs/performance.md is older than src/
#   (tests/scripts/performance_page_test.sh).
# Each check runs whatever the ones before it did, and the part fails at its end if one failed.
# Where 32-bit programs cannot run (lib.sh win32_runs), the win32 zip's programs are not run;
# every other check of it is made.
source "$(dirname "$0")/../lib.sh"
need_native
need_wine
need python3 python3-pefile lld llvm unzip pkgconf g++-mingw-w64-i686 g++-mingw-w64-x86-64
need lintian gdb gdb-multiarch python3-venv dpkg-dev

mkdir -p "$ROOT/build"
# The package build's tests run in the second release, from the source tarball, whose packages
# must be these byte for byte (check_source_release.sh); this one builds the library alone.
DEB_BUILD_OPTIONS=nocheck "$ROOT/scripts/release" >"$ROOT/build/release.log" || {
    cat "$ROOT/build/release.log" >&2
    exit 1
}
echo "-- scripts/release: listing in build/release.log"
check "scripts/release's warning of a stale performance page" \
    bash "$ROOT/tests/scripts/performance_page_test.sh"

version=$(iocp_version)
major=${version%%.*}
packages="$ROOT/build/release/packages"
exports="HX_IOCP_DISCONNECT HX_IOCP_GETCLIENTCOUNT HX_IOCP_GETLAST HX_IOCP_SEND HX_IOCP_SEND2ALL
HX_IOCP_SETCAllBACK HX_IOCP_SHUTDOWN HX_IOCP_STARTUP"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "50-release: $*" >&2
    exit 1
}
drive() { /usr/bin/python3 "$ROOT/tests/hosts/drive_echo.py" "$@"; }
words() { tr -s ' \n' '\n\n' | sed '/^$/d' | sort; }

# holds PACKAGE LISTING PREFIX PATH...: each PREFIX/PATH is a line of LISTING, and no test program
# is (the test kit, the test module for hosts' tests, is among the paths).
holds() {
    local package=$1 listing=$2 prefix=$3 path
    shift 3
    for path in "$@"; do
        grep -qxF -- "$prefix/$path" <<<"$listing" || fail "$package lacks $path"
    done
    if grep -q '_tests\|_test$' <<<"$listing"; then fail "$package holds test programs"; fi
}
linux_files="include/IOCP.h include/IOCPErrors.h include/IOCPVersion.h
lib/libIOCP.so.$version lib/libIOCP.so.$major lib/libIOCP.so
lib/cmake/IOCP/IOCPConfig.cmake lib/cmake/IOCP/IOCPConfigVersion.cmake
lib/cmake/IOCP/IOCPTargets.cmake lib/pkgconfig/IOCP.pc share/doc/IOCP/README.md
share/doc/IOCP/LICENSE share/doc/IOCP/CHANGELOG.md share/doc/IOCP/docs/hosting.md
share/doc/IOCP/examples/c/echo.c include/IOCPtest.h lib/IOCP/libIOCPtest.so
share/doc/IOCP/docs/testing-hosts.md share/doc/IOCP/examples/testing/c/host_test.c"

# ---- Linux ---------------------------------------------------------------------------------
check "the Debian packages" bash "$ROOT/tests/release/check_debian.sh" "$packages" "$version"

tarball="$packages/IOCP-$version-Linux-$(uname -m).tar.gz"
top="IOCP-$version-Linux-$(uname -m)"
tarball_host() {
    tar -xzf "$tarball" -C "$work"
    cmake -S "$work/$top/share/doc/IOCP/examples/c" -B "$work/tar-host" \
        -DCMAKE_PREFIX_PATH="$work/$top" >/dev/null
    cmake --build "$work/tar-host" >/dev/null
    drive -- "$work/tar-host/echo-c"
}
echo "-- $(basename "$tarball")"
check "$(basename "$tarball"): contents" holds "$tarball" "$(tar -tzf "$tarball")" "$top" $linux_files
check "$(basename "$tarball"): the C host with find_package" tarball_host

# ---- Windows -------------------------------------------------------------------------------
# The checks of one zip read its settings (check_zip) and its unpacked tree, $dir.
zip_contents() {
    holds "$zip" "$(unzip -Z1 "$zip")" "$top" bin/IOCP.dll bin/echo.exe bin/chat.exe \
        bin/http-hello.exe include/IOCP.h include/IOCPErrors.h include/IOCPVersion.h \
        lib/IOCP.def lib/IOCP.lib lib/libIOCP.dll.a \
        lib/cmake/IOCP/IOCPConfig.cmake lib/pkgconfig/IOCP.pc README.md LICENSE CHANGELOG.md \
        docs/hosting.md \
        docs/windows.md examples/c/echo.c examples/csharp/EchoHost.cs examples/pascal/echohost.dpr \
        bin/IOCPtest.dll lib/libIOCPtest.dll.a include/IOCPtest.h docs/testing-hosts.md \
        examples/testing/c/host_test.c
}

zip_binaries() {
    local pe
    cmake -DMODULE="$dir/bin/IOCP.dll" -DTOOLS_PREFIX="$triple-" -P "$ROOT/tests/check_exports.cmake"
    for pe in "$dir"/bin/*.dll "$dir"/bin/*.exe; do
        cmake -DMODULE="$pe" -DTOOLS_PREFIX="$triple-" -P "$ROOT/tests/windows/check_imports.cmake"
    done
}

# The .def that tools making their own import library read: the eight plain names.
zip_def() {
    local listed
    listed=$(sed -n '/^EXPORTS/,$ { /^EXPORTS/d; s/^[[:space:]]*\([^[:space:]]*\).*/\1/p }' \
        "$dir/lib/IOCP.def" | sort)
    [ "$listed" = "$(words <<<"$exports")" ] || fail "IOCP.def exports [$(echo $listed)]"
    grep -qx 'LIBRARY IOCP' "$dir/lib/IOCP.def" || fail "IOCP.def names no LIBRARY IOCP"
    echo "IOCP.def: $(echo $listed)"
}

# The linker symbols that a caller compiled from IOCP.h refers to: those of the probe.
wanted_symbols() {
    local obj=$work/probe$bits.obj
    [ -f "$obj" ] || "$triple-gcc" -std=c89 -O2 -Wall -Wextra -Werror -ffreestanding \
        -fno-asynchronous-unwind-tables -I"$dir/include" -c "$ROOT/tests/release/msvc_probe.c" -o "$obj"
    "$triple-nm" -u "$obj" | awk '{print $2}' | sort
}

# IOCP.lib: a linker symbol for each name that a caller compiled from IOCP.h refers to.
zip_msvc_implib() {
    local wanted listed types
    wanted=$(wanted_symbols)
    listed=$(llvm-readobj "$dir/lib/IOCP.lib" | sed -n 's/^Symbol: //p' | grep -v '^__imp_' | sort)
    [ "$listed" = "$wanted" ] || fail "IOCP.lib defines [$listed], callers need [$wanted]"
    types=$(llvm-readobj "$dir/lib/IOCP.lib" | sed -n 's/^Name type: //p' | sort -u)
    [ "$types" = "$nametype" ] || fail "IOCP.lib import name types: $types, not $nametype"
    echo "IOCP.lib: $(echo $listed) (import names: $nametype)"
}

# libIOCP.dll.a, the MinGW import library: the same symbols, each with its __imp_ pointer.
zip_mingw_implib() {
    local wanted listed
    wanted=$(wanted_symbols)
    listed=$("$triple-nm" --defined-only "$dir/lib/libIOCP.dll.a" 2>/dev/null |
        awk '$2 == "T" {print $3}' | sort)
    [ "$listed" = "$wanted" ] || fail "libIOCP.dll.a defines [$listed], callers need [$wanted]"
    listed=$("$triple-nm" --defined-only "$dir/lib/libIOCP.dll.a" 2>/dev/null |
        awk '$2 == "I" && $3 ~ /^__imp_/ {print $3}' | sort)
    [ "$listed" = "$(sed 's/^/__imp_/' <<<"$wanted" | sort)" ] ||
        fail "libIOCP.dll.a has the import pointers [$listed]"
    echo "libIOCP.dll.a: $(echo $wanted), each with its __imp_ pointer"
}

# A program without a C run-time, linked by lld-link with IOCP.lib: it imports the eight names.
zip_msvc_program() {
    local imported
    wanted_symbols >/dev/null
    # /safeseh:no: the probe's object comes from GCC, which marks no object safe for SEH.
    lld-link /nologo /nodefaultlib /subsystem:console /entry:probeMain /machine:"$machine" \
        $([ "$bits" = 32 ] && echo /safeseh:no) /out:"$dir/bin/msvc_probe.exe" \
        "$work/probe$bits.obj" "$dir/lib/IOCP.lib"
    imported=$("$triple-objdump" -p "$dir/bin/msvc_probe.exe" |
        awk '/DLL Name: IOCP.dll/ {on = 1; next} on && /DLL Name|^$/ && seen {exit}
             on && $NF ~ /^HX_IOCP_/ {print $NF; seen = 1}' | sort)
    [ "$imported" = "$(words <<<"$exports")" ] || fail "the lld-link program imports [$imported]"
    echo "msvc_probe.exe: linked by lld-link with IOCP.lib, imports the eight names"
}

zip_msvc_program_runs() {
    "$ROOT/cmake/wine-run" "$loader" "$prefix" "$dir/bin/msvc_probe.exe" ||
        fail "the program linked with IOCP.lib failed its check $?"
    echo "msvc_probe.exe: ran under $loader"
}

# The MinGW import library, through the zip's CMake package, in the C host.
zip_host_builds() {
    cmake -S "$dir/examples/c" -B "$work/win$bits-host" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DIOCP_DIR="$dir/lib/cmake/IOCP" -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >/dev/null
    cmake --build "$work/win$bits-host" >/dev/null
    cp "$work/win$bits-host/echo-c.exe" "$dir/bin/"
}

# The host's tests of the examples, linked with the zip's test kit through its CMake package.
zip_kit_host_builds() {
    cmake -S "$dir/examples/testing/c" -B "$work/win$bits-kit-host" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DIOCP_DIR="$dir/lib/cmake/IOCP" -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" \
        -DCMAKE_EXE_LINKER_FLAGS="-static-libgcc" >/dev/null
    cmake --build "$work/win$bits-kit-host" >/dev/null
    cp "$work/win$bits-kit-host/host-test.exe" "$dir/bin/"
}

# check_zip BITS TRIPLE TOOLCHAIN WINE MACHINE NAMETYPE: every check of IOCP-<version>-winBITS.zip;
# its programs run under WINE unless they are 32-bit ones on a machine that cannot run them.
check_zip() {
    bits=$1 triple=$2 toolchain=$3 loader=$4 machine=$5 nametype=$6
    zip="$packages/IOCP-$version-win$bits.zip" top="IOCP-$version-win$bits"
    dir="$work/$top" prefix="$ROOT/build/release/wineprefix-win$bits"
    echo "-- $(basename "$zip")"
    check "$top: contents" zip_contents
    unzip -q "$zip" -d "$work" || true # a zip that cannot be unpacked fails each check below
    check "$top: IOCP.dll's exports, each program's imports" zip_binaries
    check "$top: the version resource" \
        /usr/bin/python3 "$ROOT/tests/release/check_version_resource.py" "$dir/bin/IOCP.dll" "$version"
    check "$top: IOCP.def" zip_def
    check "$top: IOCP.lib's symbols" zip_msvc_implib
    check "$top: libIOCP.dll.a's symbols" zip_mingw_implib
    check "$top: the program linked with IOCP.lib" zip_msvc_program
    check "$top: the C host built with the zip's CMake package" zip_host_builds
    check "$top: the C host's tests built with the zip's test kit" zip_kit_host_builds
    if [ "$bits" = 32 ] && [ -n "$WIN32_SKIP" ]; then
        echo "$top: not run: msvc_probe.exe, echo-c.exe, host-test.exe"
        return 0
    fi
    check "$top: the program linked with IOCP.lib, under $loader" zip_msvc_program_runs
    check "$top: the C host under $loader" drive --no-signals -- \
        "$ROOT/cmake/wine-run" "$loader" "$prefix" "$dir/bin/echo-c.exe"
    check "$top: the C host's tests on the test kit, under $loader" \
        "$ROOT/cmake/wine-run" "$loader" "$prefix" "$dir/bin/host-test.exe"
}

win32_runs || skipped "$WIN32_SKIP"
check_zip 32 i686-w64-mingw32 "$ROOT/cmake/mingw-i686.cmake" wine x86 undecorate
check_zip 64 x86_64-w64-mingw32 "$ROOT/cmake/mingw-x86_64.cmake" wine64 x64 name

# ---- The source tarball, the checksums, the debug files, the Python packages ---------------
source="$packages/iocp-$version.tar.gz"
source_tarball() {
    local tracked
    tracked=$(git -C "$ROOT" -c safe.directory="$ROOT" ls-files | while IFS= read -r file; do
        if [ -e "$ROOT/$file" ] || [ -L "$ROOT/$file" ]; then echo "$file"; fi
    done | sort)
    [ "$(tar -tzf "$source" | grep -v '/$' | sed "s|^iocp-$version/||" | sort)" = "$tracked" ] ||
        fail "$(basename "$source") does not hold the tracked files"
    echo "$(basename "$source"): the $(wc -l <<<"$tracked") tracked files"
}
checksums() {
    (cd "$packages" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match"
    [ "$(cut -d' ' -f3 "$packages/SHA256SUMS" | sort)" = \
        "$(cd "$packages" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | sort)" ] ||
        fail "SHA256SUMS does not list every package"
    echo "SHA256SUMS: $(wc -l <"$packages/SHA256SUMS") packages, all match"
}
echo "-- $(basename "$source")"
check "$(basename "$source"): the tracked files" source_tarball
check "SHA256SUMS" checksums
check "the debug files" bash "$ROOT/tests/release/check_debug_files.sh" "$packages" "$version"
check "the Python packages" bash "$ROOT/tests/release/check_python.sh" "$packages" "$version"
check "the source tarball releases itself" \
    bash "$ROOT/tests/release/check_source_release.sh" "$packages" "$version"
end_part
