# Writes the import library of a 32-bit module whose exports are __stdcall functions under their
# plain names (linked with --kill-at). ld's own import library would name them _NAME, while a
# caller compiled from the header refers to _NAME@N; this one maps _NAME@N to the plain name.
#
# -DMODULE=<dll> -DDEF=<def listing the plain names> -DOUT=<import library>
# -DTOOLS_PREFIX=<binutils prefix>. The @N of each name is read from the module's own symbol
# table, which the link keeps (the modules are not stripped).
file(STRINGS ${DEF} lines)
set(names)
set(inExports FALSE)
foreach(line ${lines})
  string(STRIP "${line}" line)
  if(line STREQUAL "EXPORTS")
    set(inExports TRUE)
  elseif(inExports AND line MATCHES "^[A-Za-z_][A-Za-z_0-9]*$")
    list(APPEND names ${line})
  endif()
endforeach()

execute_process(COMMAND ${TOOLS_PREFIX}nm --defined-only ${MODULE} OUTPUT_VARIABLE symbols
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot read the symbols of ${MODULE}")
endif()

get_filename_component(dllName ${MODULE} NAME)
set(decorated "LIBRARY ${dllName}\nEXPORTS\n")
foreach(name ${names})
  if(NOT symbols MATCHES " T _${name}(@[0-9]+)\n")
    message(FATAL_ERROR "${MODULE} defines no __stdcall function ${name}")
  endif()
  string(APPEND decorated "    ${name}${CMAKE_MATCH_1}\n")
endforeach()
file(WRITE ${OUT}.def "${decorated}")

# dlltool names the archive's members after the file it writes (its path with each / and . as
# _): run where the library goes and given its name alone, it writes the same members from any
# build directory (libIOCP_dll_a_s00001.o, ...).
get_filename_component(outDir ${OUT} DIRECTORY)
get_filename_component(outName ${OUT} NAME)
execute_process(COMMAND ${TOOLS_PREFIX}dlltool --kill-at -d ${outName}.def -D ${dllName} -l ${outName}
                WORKING_DIRECTORY ${outDir} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dlltool could not write ${OUT}")
endif()
