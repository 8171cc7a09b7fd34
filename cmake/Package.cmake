# Packages of one build, written by `cpack` in its build directory:
#   Linux:   a .tar.gz of the install tree;
#   Windows: a .zip of the install tree, with IOCP.lib beside the MinGW import library.
# The packages hold what Install.cmake installs; their names carry the project's version.
# scripts/release makes the same packages of its Linux, Win32 and Win64 builds itself, from
# `cmake --install --strip`, so that their bytes do not depend on when or where it ran.

# ---- The import library for the Microsoft linker ------------------------------------------
# In the short import format that lib.exe writes, made with llvm-dlltool from the .def. On 32-bit
# each linker symbol is the decorated _NAME@N that a caller compiled from IOCP.h refers to, and
# its import name is the plain NAME that the DLL exports (-k strips the decoration): the .def
# used is the one with the @N of each export, which cmake/stdcall-implib.cmake writes beside the
# MinGW import library.
if(WIN32)
  find_program(IOCP_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14
               DOC "llvm-dlltool, for IOCP.lib (the import library for the Microsoft linker)")
  if(IOCP_LLVM_DLLTOOL)
    set(msvcImplib ${CMAKE_BINARY_DIR}/bin/IOCP.lib)
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
      set(dlltoolArgs -m i386 -k -d $<TARGET_LINKER_FILE:IOCP>.def)
    else()
      set(dlltoolArgs -m i386:x86-64 -d ${PROJECT_SOURCE_DIR}/src/IOCP/IOCP.def)
    endif()
    add_custom_command(TARGET IOCP POST_BUILD
      COMMAND ${IOCP_LLVM_DLLTOOL} ${dlltoolArgs} -D $<TARGET_FILE_NAME:IOCP> -l ${msvcImplib}
      VERBATIM)
    install(FILES ${msvcImplib} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
  else()
    message(WARNING "llvm-dlltool not found: IOCP.lib is not built, and the packages lack it")
  endif()
endif()

# ---- The module's debug file --------------------------------------------------------------
# With IOCP_DEBUG_FILE (scripts/release sets it) each link of the module also writes its debug
# information to <module>.debug and names that file in the module (.gnu_debuglink, with its
# CRC), so that the copy that the install strips finds it beside itself; on Linux its build-id
# finds it too. scripts/release packs the debug files apart from the packages.
option(IOCP_DEBUG_FILE "Write the module's debug information to <module>.debug at each link" OFF)
if(IOCP_DEBUG_FILE)
  add_custom_command(TARGET IOCP POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:IOCP> $<TARGET_FILE:IOCP>.debug
    COMMAND ${CMAKE_OBJCOPY} --add-gnu-debuglink=$<TARGET_FILE:IOCP>.debug $<TARGET_FILE:IOCP>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:IOCP>
    VERBATIM)
endif()

# ---- CPack --------------------------------------------------------------------------------
set(CPACK_PACKAGE_NAME IOCP)
set(CPACK_PACKAGE_VENDOR "IOCP developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "TCP server library for hosts that speak __stdcall")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  # CPack names the Windows system win32 or win64 by the word size.
else()
  # The Debian packages come from packaging/debian (scripts/release), not from CPack.
  set(CPACK_GENERATOR TGZ)
  set(CPACK_SYSTEM_NAME ${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR})
endif()
include(CPack)
