# Fails unless the Version field of DESCRIPTION is VERSION.
file(STRINGS ${DESCRIPTION} line REGEX "^Version:")
string(REGEX REPLACE "^Version: *" "" found "${line}")
if(NOT found STREQUAL VERSION)
  message(FATAL_ERROR "${DESCRIPTION} has Version ${found}, the project "
                      "(CMakeLists.txt) ${VERSION}: make them the same")
endif()
