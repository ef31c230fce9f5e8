# Checks the dynamic symbol table of the C++ API's library: it defines only
# names of the tesk namespace (with the type information and virtual tables
# of its classes) and the substitute host (S_alloc, xerror_, xerbla_ and
# the tesk_host guard; in the sanitizer build also its leak suppressions);
# no instance of a standard-library template, no symbol of GSL or of the
# library's hidden helpers leaks out. Also checks
# its SONAME.
#   -DLIBRARY= libtesk_api.so   -DSONAME= the expected SONAME
find_program(NM nm REQUIRED)
find_program(READELF readelf REQUIRED)
execute_process(COMMAND ${NM} -D -C --defined-only ${LIBRARY}
                OUTPUT_VARIABLE defined_out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()

string(REGEX MATCHALL "[0-9a-f]+ [A-Za-z] [^\n]+" entries "${defined_out}")
set(foreign "")
set(count 0)
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^[0-9a-f]+ [A-Za-z] " "" name "${entry}")
  if(name MATCHES "^(tesk::|tesk_host::|typeinfo for tesk::|typeinfo name for tesk::|vtable for tesk::|guard variable for tesk::)"
     OR name MATCHES "^(S_alloc|xerror_|xerbla_|__lsan_default_suppressions)$")
    math(EXPR count "${count} + 1")
  else()
    list(APPEND foreign "${name}")
  endif()
endforeach()
if(foreign)
  list(JOIN foreign "\n  " foreign)
  message(FATAL_ERROR "exported beyond the API and the host:\n  ${foreign}")
endif()
foreach(needed "S_alloc" "xerror_" "xerbla_" "tesk_host::run(" "tesk::parse_model("
               "typeinfo for tesk::Error")
  string(FIND "${defined_out}" "${needed}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${needed} is not exported")
  endif()
endforeach()

execute_process(COMMAND ${READELF} -d ${LIBRARY} OUTPUT_VARIABLE dynamic)
if(NOT dynamic MATCHES "Library soname: \\[${SONAME}\\]")
  message(FATAL_ERROR "the SONAME of ${LIBRARY} is not ${SONAME}")
endif()
message(STATUS "exported: ${count} names of the API and the host")
