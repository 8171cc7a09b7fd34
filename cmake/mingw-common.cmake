# Shared by the mingw-w64 toolchain files, which set IOCP_MINGW_TRIPLE (the compiler prefix) and
# IOCP_WINE_LOADER (the wine loader for that word size) before including this file.
#
# The -posix compilers: GCC 12's win32 thread model has no std::mutex or std::thread. Every
# binary is linked statically, so that it needs no DLL beyond those Windows ships.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${IOCP_MINGW_TRIPLE})

set(CMAKE_C_COMPILER ${IOCP_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${IOCP_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${IOCP_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${IOCP_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# binutils of the same target, for the export-table and import checks.
set(IOCP_TOOLS_PREFIX ${IOCP_MINGW_TRIPLE}- CACHE STRING "prefix of the target's binutils")

# Every test program runs through wine, in a prefix of this build directory that the wrapper
# creates on first use.
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_CURRENT_LIST_DIR}/wine-run;${IOCP_WINE_LOADER};${CMAKE_BINARY_DIR}/wineprefix)
