# Shared by the scripts: package installs and the build directory.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=$(nproc 2>/dev/null || echo 2)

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
need_native() { need build-essential cmake googletest; }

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
