# Cross build of the 64-bit Windows module with mingw-w64; tests run under wine64.
set(IOCP_MINGW_TRIPLE x86_64-w64-mingw32)
set(IOCP_WINE_LOADER wine64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
