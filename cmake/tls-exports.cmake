# Writes OUT, a linker dynamic list of the names the HTTPS module's objects
# (OBJECTS) leave undefined or define weakly: the executable exports those
# of them it defines, so the module binds to its copy (cmake/tls.cmake).
# Rewritten only when the list changes, so the executable is relinked only then.
execute_process(COMMAND ${NM} -P -g ${OBJECTS} OUTPUT_VARIABLE table RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} failed on ${OBJECTS}")
endif()
string(REPLACE "\n" ";" lines "${table}")
set(names)
foreach(line IN LISTS lines)
  # "name type [value size]"; U undefined, W/V weak, u unique, w/v weak undefined.
  if(line MATCHES "^([^ ]+) [UWVuwv]( |$)")
    list(APPEND names "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)
list(JOIN names ";\n  " body)
set(text "{\n  ${body};\n};\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
