# Checks the dynamic symbol table of the library: it defines exactly the
# library's routines, and leaves the host services undefined; and its SONAME.
#   -DLIBRARY= libtesk.so   -DSONAME= the expected SONAME
find_program(NM nm REQUIRED)
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE defined_out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
execute_process(COMMAND ${NM} -D --undefined-only ${LIBRARY}
                OUTPUT_VARIABLE undefined_out)

set(expected KV_rangedist2 KV_rfsim kvanisdist2_ kvcholcov_ kvfmat_
    kvinterpcov_ kvpowern_ kvpredkrige_ kvrfsimchol_ kvscale11_ kvukrige_
    kvvariogrm_ kvvgcloud_)

# Defined text and data symbols.
string(REGEX MATCHALL "[0-9a-f]+ [TtDdBbRrWwVvi] [^\n]+" entries "${defined_out}")
set(defined "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^[0-9a-f]+ [A-Za-z] ([^@\n]+).*$" "\\1" name "${entry}")
  list(APPEND defined ${name})
endforeach()
list(SORT defined)
list(SORT expected)
if(NOT defined STREQUAL expected)
  message(FATAL_ERROR "exported symbols differ\n  expected: ${expected}\n  found:    ${defined}")
endif()

foreach(service S_alloc xerror_ xerbla_)
  if(NOT undefined_out MATCHES "U ${service}\n")
    message(FATAL_ERROR "${service} is not an undefined symbol of the library")
  endif()
endforeach()
foreach(service S_alloc xerror_ xerbla_)
  if(defined_out MATCHES " ${service}\n")
    message(FATAL_ERROR "the library defines the host service ${service}")
  endif()
endforeach()

find_program(READELF readelf REQUIRED)
execute_process(COMMAND ${READELF} -d ${LIBRARY} OUTPUT_VARIABLE dynamic)
if(NOT dynamic MATCHES "Library soname: \\[${SONAME}\\]")
  message(FATAL_ERROR "the SONAME of ${LIBRARY} is not ${SONAME}")
endif()
message(STATUS "exported: ${defined}")
