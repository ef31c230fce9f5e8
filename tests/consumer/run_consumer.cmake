# Builds the consumer programs (project/) against an installed tesk and runs
# them: with find_package and with the flags of pkg-config, each once with
# -Wl,--as-needed and once with -Wl,--no-as-needed.
#   -DPREFIX=     an installed tesk; without it, BUILD_DIR is installed
#                 under WORK_DIR/prefix first
#   -DBUILD_DIR=  the tesk build tree      -DWORK_DIR=  scratch folder
#   -DSOURCE_DIR= the tesk source tree     -DCXX=       the C++ compiler
#   -DCC=         the C compiler
#   -DCXX_FLAGS=  extra compile and link flags (the sanitizers)
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    list(JOIN ARGV " " command)
    message(FATAL_ERROR "failed (${status}): ${command}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
if(NOT PREFIX)
  set(PREFIX ${WORK_DIR}/prefix)
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
endif()
if(NOT CXX)
  set(CXX c++)
endif()
if(NOT CC)
  set(CC cc)
endif()
set(programs api_only.cpp routines_only.c both.cpp)
separate_arguments(extra UNIX_COMMAND "${CXX_FLAGS}")

# pkg-config finds tesk.pc under the prefix (lib/ or lib/<multiarch>/).
file(GLOB_RECURSE pc_file ${PREFIX}/lib*/tesk.pc)
if(NOT pc_file)
  message(FATAL_ERROR "no tesk.pc under ${PREFIX}")
endif()
list(GET pc_file 0 pc_file)
get_filename_component(pc_dir ${pc_file} DIRECTORY)
get_filename_component(lib_dir ${pc_dir} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
find_program(PKG_CONFIG pkg-config REQUIRED)
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs tesk
                OUTPUT_VARIABLE pc_flags OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know tesk")
endif()
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")

# tesk.pc's private fields name every library that the two libraries need
# (each NEEDED entry but the C runtime, the sanitizers and the libraries
# themselves), so that pkg-config --static gives a complete link.
execute_process(COMMAND ${PKG_CONFIG} --static --libs tesk
                OUTPUT_VARIABLE static_flags OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pkg-config --static does not resolve tesk")
endif()
find_program(READELF readelf REQUIRED)
foreach(library tesk tesk_api)
  execute_process(COMMAND ${READELF} -d ${lib_dir}/lib${library}.so OUTPUT_VARIABLE dynamic)
  # "Shared library: [libNAME.so.N]", without the brackets, which would
  # upset CMake's lists.
  string(REPLACE "[" " " dynamic "${dynamic}")
  string(REGEX MATCHALL "Shared library:  lib[A-Za-z0-9_+-]+" needed "${dynamic}")
  foreach(entry IN LISTS needed)
    string(REGEX REPLACE "^Shared library:  lib" "" name "${entry}")
    if(name MATCHES "^(c|gcc_s|tesk|tesk_api|ld-linux.*|asan|ubsan)$")
      continue()
    endif()
    string(FIND " ${static_flags} " " -l${name} " at)
    if(at EQUAL -1)
      message(FATAL_ERROR "lib${library}.so needs lib${name}, which tesk.pc does not name "
                          "(pkg-config --static --libs tesk: ${static_flags})")
    endif()
  endforeach()
endforeach()

foreach(mode as-needed no-as-needed)
  set(build ${WORK_DIR}/cmake-${mode})
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/consumer/project -B ${build}
      -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_C_COMPILER=${CC}
      "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_C_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${CXX_FLAGS} -Wl,--${mode}"
      -DTESK_EXAMPLE=${SOURCE_DIR}/example/api_example.cpp)
  run(${CMAKE_COMMAND} --build ${build})
  foreach(program api_only routines_only both consumer api_example)
    message(STATUS "find_package, --${mode}: ${program}")
    run(${build}/${program})
  endforeach()

  foreach(source IN LISTS programs)
    get_filename_component(program ${source} NAME_WE)
    if(source MATCHES "[.]c$")
      set(compiler ${CC} -std=c99)
    else()
      set(compiler ${CXX} -std=c++20)
    endif()
    set(out ${WORK_DIR}/pc-${mode}-${program})
    run(${compiler} ${extra} -Wl,--${mode} -I${SOURCE_DIR}/tests/consumer/project
        ${SOURCE_DIR}/tests/consumer/project/${source} ${pc_flags}
        -Wl,-rpath,${lib_dir} -o ${out})
    message(STATUS "pkg-config, --${mode}: ${program}")
    run(${out})
  endforeach()
endforeach()
