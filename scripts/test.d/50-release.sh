# The packages of scripts/release, checked as a user takes them:
# - the Debian packages (tests/release/check_debian.sh): lintian, contents, fields, installed
#   with dpkg, the C host built against them and run, a crash symbolised, purged;
# - the tarball: what it holds, and the C host of its examples built with find_package and run;
# - the source tarball: the tracked files; SHA256SUMS: every package;
# - the debug files (tests/release/check_debug_files.sh) and the Python sdist and wheel
#   (tests/release/check_python.sh);
# - each Windows zip: what it holds; IOCP.dll's exports, imports and version resource; IOCP.lib
#   linked by lld-link into a program without a C run-time, whose imports are the eight plain
#   names and which runs under wine; the C host cross-built with the zip's CMake package (so
#   with the MinGW import library) and run under wine.
source "$(dirname "$0")/../lib.sh"
need_native
need_wine
need python3 python3-pefile lld llvm unzip pkgconf g++-mingw-w64-i686 g++-mingw-w64-x86-64
need lintian gdb gdb-multiarch python3-venv

mkdir -p "$ROOT/build"
"$ROOT/scripts/release" >"$ROOT/build/release.log" || {
    cat "$ROOT/build/release.log" >&2
    exit 1
}
echo "-- scripts/release: listing in build/release.log"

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

# holds PACKAGE LISTING PREFIX PATH...: each PREFIX/PATH is a line of LISTING, and nothing of the
# test module is.
holds() {
    local package=$1 listing=$2 prefix=$3 path
    shift 3
    for path in "$@"; do
        grep -qxF -- "$prefix/$path" <<<"$listing" || fail "$package lacks $path"
    done
    if grep -q 'IOCPtest\|_tests' <<<"$listing"; then fail "$package holds test programs"; fi
}
linux_files="include/IOCP.h include/IOCPVersion.h lib/libIOCP.so.$version lib/libIOCP.so.$major lib/libIOCP.so
lib/cmake/IOCP/IOCPConfig.cmake lib/cmake/IOCP/IOCPConfigVersion.cmake
lib/cmake/IOCP/IOCPTargets.cmake lib/pkgconfig/IOCP.pc share/doc/IOCP/README.md
share/doc/IOCP/LICENSE share/doc/IOCP/CHANGELOG.md share/doc/IOCP/docs/hosting.md
share/doc/IOCP/examples/c/echo.c"

# ---- Linux ---------------------------------------------------------------------------------
bash "$ROOT/tests/release/check_debian.sh" "$packages" "$version"

tarball="$packages/IOCP-$version-Linux-$(uname -m).tar.gz"
top="IOCP-$version-Linux-$(uname -m)"
echo "-- $(basename "$tarball")"
holds "$tarball" "$(tar -tzf "$tarball")" "$top" $linux_files
tar -xzf "$tarball" -C "$work"
cmake -S "$work/$top/share/doc/IOCP/examples/c" -B "$work/tar-host" \
    -DCMAKE_PREFIX_PATH="$work/$top" >/dev/null
cmake --build "$work/tar-host" >/dev/null
drive -- "$work/tar-host/echo-c"

# ---- Windows -------------------------------------------------------------------------------
# check_zip BITS TRIPLE TOOLCHAIN WINE MACHINE NAMETYPE
check_zip() {
    local bits=$1 triple=$2 toolchain=$3 loader=$4 machine=$5 nametype=$6
    local zip="$packages/IOCP-$version-win$bits.zip" top="IOCP-$version-win$bits"
    local dir="$work/$top" prefix="$ROOT/build/release/wineprefix-win$bits" pe
    echo "-- $(basename "$zip")"
    holds "$zip" "$(unzip -Z1 "$zip")" "$top" bin/IOCP.dll bin/echo.exe bin/chat.exe \
        bin/http-hello.exe include/IOCP.h include/IOCPVersion.h lib/IOCP.def lib/IOCP.lib lib/libIOCP.dll.a \
        lib/cmake/IOCP/IOCPConfig.cmake lib/pkgconfig/IOCP.pc README.md LICENSE CHANGELOG.md \
        docs/hosting.md \
        docs/windows.md examples/c/echo.c examples/csharp/EchoHost.cs examples/pascal/echohost.dpr
    unzip -q "$zip" -d "$work"

    cmake -DMODULE="$dir/bin/IOCP.dll" -DTOOLS_PREFIX="$triple-" -P "$ROOT/tests/check_exports.cmake"
    for pe in "$dir"/bin/*.dll "$dir"/bin/*.exe; do
        cmake -DMODULE="$pe" -DTOOLS_PREFIX="$triple-" -P "$ROOT/tests/windows/check_imports.cmake"
    done
    /usr/bin/python3 "$ROOT/tests/release/check_version_resource.py" "$dir/bin/IOCP.dll" "$version"

    # IOCP.lib: a linker symbol for each name that a caller compiled from IOCP.h refers to.
    "$triple-gcc" -std=c89 -O2 -Wall -Wextra -Werror -ffreestanding -fno-asynchronous-unwind-tables \
        -I"$dir/include" -c "$ROOT/tests/release/msvc_probe.c" -o "$work/probe$bits.obj"
    local wanted listed types imported
    wanted=$("$triple-nm" -u "$work/probe$bits.obj" | awk '{print $2}' | sort)
    listed=$(llvm-readobj "$dir/lib/IOCP.lib" | sed -n 's/^Symbol: //p' | grep -v '^__imp_' | sort)
    [ "$listed" = "$wanted" ] || fail "IOCP.lib defines [$listed], callers need [$wanted]"
    types=$(llvm-readobj "$dir/lib/IOCP.lib" | sed -n 's/^Name type: //p' | sort -u)
    [ "$types" = "$nametype" ] || fail "IOCP.lib import name types: $types, not $nametype"
    echo "IOCP.lib: $(echo $listed) (import names: $nametype)"
    # /safeseh:no: the probe's object comes from GCC, which marks no object safe for SEH.
    lld-link /nologo /nodefaultlib /subsystem:console /entry:probeMain /machine:"$machine" \
        $([ "$bits" = 32 ] && echo /safeseh:no) /out:"$dir/bin/msvc_probe.exe" \
        "$work/probe$bits.obj" "$dir/lib/IOCP.lib"
    imported=$("$triple-objdump" -p "$dir/bin/msvc_probe.exe" |
        awk '/DLL Name: IOCP.dll/ {on = 1; next} on && /DLL Name|^$/ && seen {exit}
             on && $NF ~ /^HX_IOCP_/ {print $NF; seen = 1}' | sort)
    [ "$imported" = "$(words <<<"$exports")" ] || fail "the lld-link program imports [$imported]"
    "$ROOT/cmake/wine-run" "$loader" "$prefix" "$dir/bin/msvc_probe.exe" ||
        fail "the program linked with IOCP.lib failed its check $?"
    echo "msvc_probe.exe: linked by lld-link with IOCP.lib, imports the eight names, ran under $loader"

    # The MinGW import library, through the zip's CMake package, in the C host.
    cmake -S "$dir/examples/c" -B "$work/win$bits-host" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DIOCP_DIR="$dir/lib/cmake/IOCP" -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >/dev/null
    cmake --build "$work/win$bits-host" >/dev/null
    cp "$work/win$bits-host/echo-c.exe" "$dir/bin/"
    drive -- "$ROOT/cmake/wine-run" "$loader" "$prefix" "$dir/bin/echo-c.exe"
}

check_zip 32 i686-w64-mingw32 "$ROOT/cmake/mingw-i686.cmake" wine x86 undecorate
check_zip 64 x86_64-w64-mingw32 "$ROOT/cmake/mingw-x86_64.cmake" wine64 x64 name

# ---- The source tarball, the checksums, the debug files, the Python packages ---------------
source="$packages/iocp-$version.tar.gz"
echo "-- $(basename "$source")"
[ "$(tar -tzf "$source" | grep -v '/$' | sed "s|^iocp-$version/||" | sort)" = \
    "$(git -C "$ROOT" -c safe.directory="$ROOT" ls-files | sort)" ] ||
    fail "$(basename "$source") does not hold the tracked files"
echo "$(basename "$source"): the $(git -C "$ROOT" -c safe.directory="$ROOT" ls-files | wc -l) tracked files"
(cd "$packages" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match"
[ "$(cut -d' ' -f3 "$packages/SHA256SUMS" | sort)" = \
    "$(cd "$packages" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | sort)" ] ||
    fail "SHA256SUMS does not list every package"
echo "SHA256SUMS: $(wc -l <"$packages/SHA256SUMS") packages, all match"
bash "$ROOT/tests/release/check_debug_files.sh" "$packages" "$version"
bash "$ROOT/tests/release/check_python.sh" "$packages" "$version"
