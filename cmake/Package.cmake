# Release packages of one build, written by `cpack` in its build directory (scripts/release runs
# it for the Linux, Win32 and Win64 builds):
#   Linux:   a Debian package and a .tar.gz of the install tree;
#   Windows: a .zip of the install tree, with IOCP.lib beside the MinGW import library.
# The packages hold what Install.cmake installs; their names carry the project's version.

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

# ---- CPack --------------------------------------------------------------------------------
set(IOCP_PACKAGE_CONTACT "IOCP developers" CACHE STRING
    "the maintainer named in the Debian package")

set(CPACK_PACKAGE_NAME IOCP)
set(CPACK_PACKAGE_VENDOR "IOCP developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "TCP server library for hosts that speak __stdcall")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${IOCP_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  # CPack names the Windows system win32 or win64 by the word size.
else()
  set(CPACK_GENERATOR DEB TGZ)
  set(CPACK_SYSTEM_NAME ${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_DEBIAN_PACKAGE_NAME libiocp)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  # The synopsis is CPACK_PACKAGE_DESCRIPTION_SUMMARY; this is the extended description.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "One TCP server driven through eight exported functions and five callbacks, on a\n"
      "completion-port layer over epoll. Holds the shared library, IOCP.h, a CMake package\n"
      "(find_package(IOCP)), a pkg-config file (IOCP) and the documentation.")
  string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
  # Depends: from the libraries the module links (dpkg-shlibdeps); a shlibs file and the
  # ldconfig trigger for the soname.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
endif()
include(CPack)
