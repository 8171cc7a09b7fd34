# Cross build of the 32-bit Windows module with mingw-w64; tests run under wine.
set(IOCP_MINGW_TRIPLE i686-w64-mingw32)
set(IOCP_WINE_LOADER wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
