# Install rules of the shipped module: the library (a versioned shared object with its soname on
# Linux, the DLL and its import libraries on Windows), the header, a CMake package that gives the
# imported target IOCP::IOCP, a pkg-config file, the documentation and the example hosts.
# The module's version and its include paths are set here for every build; the install rules
# only with IOCP_INSTALL (off when another project builds this one as its subproject).
#
# Every version number comes from project(IOCP VERSION ...): the soname and the file version,
# the package files, the DLL's version resource and the release packages' names.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

if(WIN32)
  # A Windows download unpacks into one folder: the README at its top, the docs beside it.
  set(IOCP_INSTALL_DOCDIR .)
else()
  set(IOCP_INSTALL_DOCDIR ${CMAKE_INSTALL_DOCDIR})
endif()
set(IOCP_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/IOCP)

# ---- The module's version: soname, file version, version resource, IOCPVersion.h ----------
# IOCPVersion.h (HX_IOCP_VERSION_MAJOR, ..._MINOR, ..._PATCH, ..._STRING) is generated into the
# build tree and installed beside IOCP.h, which does not include it: a host that copies IOCP.h
# alone still compiles. The copyright line and the licence's name are LICENSE's own: its first
# line names the licence.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE IOCP_LICENSE LIMIT_COUNT 1)
string(REGEX REPLACE " License$" "" IOCP_LICENSE "${IOCP_LICENSE}")
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE IOCP_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)
string(REGEX REPLACE "^Copyright \\(c\\) [0-9, -]+ " "" IOCP_COPYRIGHT_HOLDER "${IOCP_COPYRIGHT}")
set(IOCP_GENERATED_INCLUDEDIR ${PROJECT_BINARY_DIR}/include)
configure_file(${CMAKE_CURRENT_LIST_DIR}/IOCPVersion.h.in
               ${IOCP_GENERATED_INCLUDEDIR}/IOCPVersion.h @ONLY)
# Full paths: an install(TARGETS IOCP) of the project that includes this one finds the header.
set_target_properties(IOCP PROPERTIES VERSION ${PROJECT_VERSION} PUBLIC_HEADER
  "${PROJECT_SOURCE_DIR}/include/IOCP.h;${PROJECT_SOURCE_DIR}/include/IOCPErrors.h;${IOCP_GENERATED_INCLUDEDIR}/IOCPVersion.h")
if(WIN32)
  enable_language(RC)
  target_sources(IOCP PRIVATE src/IOCP/IOCP.rc)
  set_property(SOURCE src/IOCP/IOCP.rc APPEND PROPERTY INCLUDE_DIRECTORIES
               ${IOCP_GENERATED_INCLUDEDIR})
  set_property(SOURCE src/IOCP/IOCP.rc APPEND PROPERTY OBJECT_DEPENDS
               ${IOCP_GENERATED_INCLUDEDIR}/IOCPVersion.h)
else()
  set_target_properties(IOCP PROPERTIES SOVERSION ${PROJECT_VERSION_MAJOR})
endif()
target_include_directories(IOCP INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                                          $<BUILD_INTERFACE:${IOCP_GENERATED_INCLUDEDIR}>
                                          $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

# The test kit: the test module with IOCPtest.h, for the hosts' tests.
if(TARGET IOCPtest)
  set_target_properties(IOCPtest PROPERTIES PUBLIC_HEADER
                                            "${PROJECT_SOURCE_DIR}/include/IOCPtest.h")
  target_include_directories(IOCPtest INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                                                $<BUILD_INTERFACE:${IOCP_GENERATED_INCLUDEDIR}>
                                                $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endif()

if(NOT IOCP_INSTALL)
  return()
endif()

# ---- The library and the header -----------------------------------------------------------
install(TARGETS IOCP EXPORT IOCPTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime
          NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)
if(WIN32)
  # The module-definition file: the plain export names, for tools that make their own
  # import library (lib /def, dlltool).
  install(FILES src/IOCP/IOCP.def DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
endif()

# ---- The test kit --------------------------------------------------------------------------
# With the files to build against the library, never with the library itself (Runtime): hosts
# link it in their tests only. On Linux it lies in a folder of the library directory of its own,
# away from the linker's and the loader's search; a test finds it through its run path, which
# CMake sets from IOCP::IOCPtest. (IOCP_BUILD_TESTS alone builds it for our tests, uninstalled.)
if(IOCP_BUILD_TESTKIT)
  install(TARGETS IOCPtest EXPORT IOCPTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Development
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/IOCP COMPONENT Development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)
endif()

# ---- CMake package: find_package(IOCP) gives IOCP::IOCP -----------------------------------
install(EXPORT IOCPTargets NAMESPACE IOCP:: DESTINATION ${IOCP_INSTALL_CMAKEDIR}
        COMPONENT Development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/IOCPConfig.cmake.in
  ${PROJECT_BINARY_DIR}/generated/IOCPConfig.cmake
  INSTALL_DESTINATION ${IOCP_INSTALL_CMAKEDIR})
# The soname carries the major version: hosts built against 0.x run with any later 0.y.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/generated/IOCPConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/generated/IOCPConfig.cmake
              ${PROJECT_BINARY_DIR}/generated/IOCPConfigVersion.cmake
        DESTINATION ${IOCP_INSTALL_CMAKEDIR} COMPONENT Development)

# ---- pkg-config ----------------------------------------------------------------------------
# Relocatable, its prefix found from where the .pc file lies; but installed at /usr it names
# /usr, since pkgconf passes /usr/lib/<triplet>/pkgconfig/../../../include on as it cannot tell
# it from the system's own directories, which it leaves out of the flags.
file(RELATIVE_PATH IOCP_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" IOCP_PC_TO_PREFIX ${IOCP_PC_TO_PREFIX})
set(IOCP_PC_PREFIX "\${pcfiledir}/${IOCP_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/IOCP.pc.in ${PROJECT_BINARY_DIR}/generated/IOCP.pc @ONLY)
set(IOCP_PC_PREFIX /usr)
configure_file(${CMAKE_CURRENT_LIST_DIR}/IOCP.pc.in ${PROJECT_BINARY_DIR}/generated/usr/IOCP.pc
               @ONLY)
install(CODE "
  set(pc \"${PROJECT_BINARY_DIR}/generated/IOCP.pc\")
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(pc \"${PROJECT_BINARY_DIR}/generated/usr/IOCP.pc\")
  endif()
  file(INSTALL \"\${pc}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")"
  COMPONENT Development)

# ---- Documentation and the example hosts --------------------------------------------------
install(FILES README.md LICENSE CHANGELOG.md DESTINATION ${IOCP_INSTALL_DOCDIR}
        COMPONENT Documentation)
install(DIRECTORY docs/ DESTINATION ${IOCP_INSTALL_DOCDIR}/docs COMPONENT Documentation)
# Their sources only, whatever a build in place left beside them.
install(DIRECTORY hosts/c hosts/csharp hosts/pascal hosts/testing
        DESTINATION ${IOCP_INSTALL_DOCDIR}/examples COMPONENT Documentation
        FILES_MATCHING PATTERN "*.c" PATTERN "*.cs" PATTERN "*.pas" PATTERN "*.dpr" PATTERN "*.py"
                       PATTERN "CMakeLists.txt" PATTERN "Makefile")
if(WIN32 AND IOCP_BUILD_EXAMPLES)
  # Each loads IOCP.dll from its own folder.
  install(TARGETS iocp_echo iocp_chat iocp_http_hello
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Examples)
endif()
