# Checks whether MODULE's symbol table names anything of the test seam (seam::): the shipped
# module must not (EXPECT=absent), the test module must (EXPECT=present, which shows that the
# check can see it). For optimised builds: a build without optimisation may keep the shipped
# module's inline stand-ins of the seam out of line.
execute_process(COMMAND ${TOOLS_PREFIX}nm -C ${MODULE} OUTPUT_VARIABLE dump ERROR_VARIABLE err
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot read the symbols of ${MODULE}: ${err}")
endif()
string(REGEX MATCHALL "[^\n]*seam::[^\n]*" hits "${dump}")
list(LENGTH hits count)
if(EXPECT STREQUAL "absent" AND count GREATER 0)
  list(JOIN hits "\n  " shown)
  message(FATAL_ERROR "${MODULE} holds the test seam:\n  ${shown}")
elseif(EXPECT STREQUAL "present" AND count EQUAL 0)
  message(FATAL_ERROR "${MODULE} shows no symbol of the test seam")
endif()
message(STATUS "${MODULE}: ${count} symbol(s) of the test seam")
