#!/usr/bin/env bash
# IOCP.h before and after <windows.h> (whole, and with WIN32_LEAN_AND_MEAN), with IOCPErrors.h,
# compiles as C89 and as C++ with both mingw-w64 compilers, every warning an error: no "Please
# include winsock2.h before windows.h", no clash between Winsock's two headers.
#   header_order_test.sh
set -euo pipefail
include=$(cd "$(dirname "$0")/../../include" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# host.c, as a host writes it: the two headers in the order given, then a use of SOCKET.
write_host() {
    printf '%s\n' "$@" '#include "IOCPErrors.h"' \
        'static SOCKET none(void) { return INVALID_SOCKET; }' \
        'int main(void) { return none() == INVALID_SOCKET && HX_IOCP_MAX_BUFFER_SIZE == 1024 ? 0 : 1; }' \
        >"$work/host.c"
}
orders=(
    '#include <windows.h>|#include "IOCP.h"'
    '#include "IOCP.h"|#include <windows.h>'
    '#define WIN32_LEAN_AND_MEAN|#include <windows.h>|#include "IOCP.h"'
    '#include <winsock2.h>|#include <windows.h>|#include "IOCP.h"'
)
count=0
for triple in i686-w64-mingw32 x86_64-w64-mingw32; do
    for order in "${orders[@]}"; do
        IFS='|' read -r -a lines <<<"$order"
        write_host "${lines[@]}"
        for compile in "$triple-gcc -std=c89" "$triple-g++ -std=c++98 -x c++"; do
            if ! $compile -pedantic-errors -Wall -Wextra -Werror -I"$include" -c \
                -o "$work/host.o" "$work/host.c" 2>"$work/errors"; then
                echo "header_order_test: $compile, ${lines[*]}:" >&2
                cat "$work/errors" >&2
                exit 1
            fi
            count=$((count + 1))
        done
    done
done
echo "header_order_test: $count compilations, IOCP.h before and after windows.h, no warning"
