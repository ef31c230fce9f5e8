# Installs the build tree under a prefix of its own, then builds the
# consumer project against it with find_package(tesk) and the README's
# example with pkg-config, and runs both.
#   -DBUILD_DIR=  the tesk build tree      -DWORK_DIR=  scratch folder
#   -DSOURCE_DIR= the tesk source tree     -DCXX=       the C++ compiler
#   -DCXX_FLAGS=  extra compile and link flags (the sanitizers)
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    list(JOIN ARGV " " command)
    message(FATAL_ERROR "failed (${status}): ${command}")
  endif()
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/consumer/project -B ${WORK_DIR}/build
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX}
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${CXX_FLAGS}"
    -DTESK_HOST_DIR=${SOURCE_DIR}/host -DTESK_EXAMPLE=${SOURCE_DIR}/example/api_example.cpp)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${WORK_DIR}/build/consumer)
run(${WORK_DIR}/build/api_example)

# pkg-config: the flags it gives are all a compiler needs.
find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
  execute_process(COMMAND ${PKG_CONFIG} --cflags --libs tesk
                  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know tesk")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  separate_arguments(extra UNIX_COMMAND "${CXX_FLAGS}")
  run(${CXX} -std=c++20 ${extra} ${SOURCE_DIR}/example/api_example.cpp ${flags}
      -Wl,-rpath,${prefix}/lib -o ${WORK_DIR}/api_example_pc)
  run(${WORK_DIR}/api_example_pc)
endif()
