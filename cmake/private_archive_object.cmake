# Partially links a library's objects into one object in which only the names a version script
# lists stay global, for a static library that keeps its insides to itself:
#   cmake -DCOMPILER=c++ -DNM=nm -DOBJCOPY=objcopy -DOBJECTS=<file: one object a line>
#         -DKEEP=<version script> -DOUTPUT=<object> -P private_archive_object.cmake
# Strong global definitions other than the listed names become local, so a program linking the
# module as well gets no second definition of its operations. Weak definitions (the inline
# functions and templates the compiler instantiates, each in its own COMDAT group) stay weak:
# the final link keeps one copy of each, and the copies are the same code.
cmake_minimum_required(VERSION 3.20)
foreach(var COMPILER NM OBJCOPY OBJECTS KEEP OUTPUT)
  if("${${var}}" STREQUAL "")
    message(FATAL_ERROR "private_archive_object.cmake: ${var} is not set")
  endif()
endforeach()

file(STRINGS "${OBJECTS}" objects)
# The names the version script lists, one "    name;" a line.
file(READ "${KEEP}" script)
string(REPLACE ";" "," script "${script}")  # no list separators in what follows
string(REGEX MATCHALL "\n +[A-Za-z_][A-Za-z0-9_]*," keep "${script}")
list(TRANSFORM keep REPLACE "^\n +([A-Za-z0-9_]+),$" "\\1")

set(combined "${OUTPUT}.partial")
execute_process(COMMAND "${COMPILER}" -r -nostdlib -o "${combined}" ${objects}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the partial link of ${OUTPUT} failed")
endif()

execute_process(COMMAND "${NM}" --defined-only --extern-only --format=posix "${combined}"
                OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${combined}")
endif()
string(REPLACE "\n" ";" symbols "${symbols}")
set(hidden "")
set(kept 0)
foreach(line ${symbols})
  # "name type [value [size]]": every global definition is made local but the weak ones (W, V)
  # and the unique ones (u); an indirect function (i) is a strong definition too.
  if(line MATCHES "^([^ ]+) ([A-Za-z]) ")
    set(name "${CMAKE_MATCH_1}")
    set(type "${CMAKE_MATCH_2}")
    if(name IN_LIST keep)
      math(EXPR kept "${kept} + 1")
    elseif(NOT type MATCHES "^[WVUuwv]$")
      string(APPEND hidden "${name}\n")
    endif()
  endif()
endforeach()
list(LENGTH keep listed)
if(NOT kept EQUAL listed)
  message(FATAL_ERROR "${OUTPUT}: ${kept} of the ${listed} names of ${KEEP} are defined")
endif()

file(WRITE "${OUTPUT}.local" "${hidden}")
execute_process(COMMAND "${OBJCOPY}" "--localize-symbols=${OUTPUT}.local" "${combined}" "${OUTPUT}"
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJCOPY} failed on ${combined}")
endif()
file(REMOVE "${combined}" "${OUTPUT}.local")
