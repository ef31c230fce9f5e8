# Installation in the GNU layout (lib/<multiarch> under /usr on Debian), in
# the components that become the Debian packages (cmake/TeskPackages.cmake):
#   runtime  libtesk.so.0             api      libtesk_api.so.0
#   dev      headers, the .so links, the CMake package, tesk.pc
#   command  the tesk command, its man pages and bash completion

# Installed under a prefix the dynamic linker does not search (/opt/tesk,
# /usr/local), the libraries and the command find each other relative to
# their own place; under /usr they carry no search path.
list(FIND CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" tesk_system_libdir)
if(tesk_system_libdir EQUAL -1)
  file(RELATIVE_PATH tesk_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set(tesk_library_rpath "$ORIGIN")
  set(tesk_program_rpath "$ORIGIN/${tesk_bin_to_lib}")
endif()

set_target_properties(tesk PROPERTIES INSTALL_RPATH "${tesk_library_rpath}")
install(TARGETS tesk EXPORT teskTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/include/tesk.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

if(NOT TARGET tesk_api)
  return()
endif()

# The API and the substitute host's guard (tesk_host.h), whose services the
# library calls.
set_target_properties(tesk_api PROPERTIES EXPORT_NAME api_library
                                          INSTALL_RPATH "${tesk_library_rpath}")
install(TARGETS tesk_api EXPORT teskTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT api NAMELINK_COMPONENT dev)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/tesk
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev
        FILES_MATCHING PATTERN "*.hpp")
install(FILES ${PROJECT_SOURCE_DIR}/host/tesk_host.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

# The CMake package: tesk::tesk, tesk::api (teskConfig.cmake.in says how
# tesk::api keeps libtesk_api.so on the link under --as-needed).
set(tesk_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/tesk)
install(EXPORT teskTargets NAMESPACE tesk:: DESTINATION ${tesk_cmake_dir} COMPONENT dev)
include(CMakePackageConfigHelpers)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/teskConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/teskConfig.cmake INSTALL_DESTINATION ${tesk_cmake_dir})
# Before 1.0 a minor release may change the API: 0.2 satisfies a request
# for 0.2 or 0.2.x, not one for 0.1.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/teskConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/teskConfig.cmake
              ${PROJECT_BINARY_DIR}/cmake/teskConfigVersion.cmake
        DESTINATION ${tesk_cmake_dir} COMPONENT dev)

# tesk.pc: under /usr it names /usr; elsewhere it finds the prefix from its
# own place, so the tree can be installed under any --prefix.
if(tesk_system_libdir EQUAL -1)
  file(RELATIVE_PATH tesk_pc_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" tesk_pc_prefix "\${pcfiledir}/${tesk_pc_prefix}")
else()
  set(tesk_pc_prefix ${CMAKE_INSTALL_PREFIX})
endif()
# For pkg-config --static: GSL and FFTW3 by their modules (Requires.private,
# in tesk.pc.in; libtesk-dev depends on their -dev packages), the LAPACK
# the libraries were linked with by name (Libs.private; its module's Cflags
# would put its headers in every consumer's include path).
set(tesk_lapack_libs "")
foreach(library IN LISTS LAPACK_LIBRARIES)
  get_filename_component(name ${library} NAME_WE)
  string(REGEX REPLACE "^lib" "-l" name ${name})
  list(APPEND tesk_lapack_libs ${name})
endforeach()
list(REMOVE_DUPLICATES tesk_lapack_libs)
list(JOIN tesk_lapack_libs " " tesk_lapack_libs)
configure_file(${PROJECT_SOURCE_DIR}/cmake/tesk.pc.in ${PROJECT_BINARY_DIR}/cmake/tesk.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/cmake/tesk.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

if(NOT TARGET tesk_cli)
  return()
endif()

# ---- the command, its man pages (from its own --help) and completion -----
# The command keeps the folder of its BLAS (cli/CMakeLists.txt) when installed.
get_target_property(tesk_cli_blas_dir tesk_cli TESK_BLAS_DIR)
if(tesk_cli_blas_dir)
  list(APPEND tesk_program_rpath ${tesk_cli_blas_dir})
endif()
set_target_properties(tesk_cli PROPERTIES INSTALL_RPATH "${tesk_program_rpath}")
install(TARGETS tesk_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT command)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/tesk.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
        RENAME tesk COMPONENT command)

find_program(HELP2MAN help2man)
if(HELP2MAN AND NOT TESK_SANITIZE)
  set(man_dir ${PROJECT_BINARY_DIR}/man)
  add_custom_command(OUTPUT ${man_dir}/stamp
    COMMAND bash ${PROJECT_SOURCE_DIR}/packaging/manpages $<TARGET_FILE:tesk_cli> ${man_dir}
    COMMAND ${CMAKE_COMMAND} -E touch ${man_dir}/stamp
    DEPENDS tesk_cli ${PROJECT_SOURCE_DIR}/packaging/manpages
    COMMENT "Writing the man pages of the tesk command")
  add_custom_target(tesk_manpages ALL DEPENDS ${man_dir}/stamp)
  install(DIRECTORY ${man_dir}/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT command FILES_MATCHING PATTERN "*.1.gz")
else()
  message(STATUS "help2man not found (or a sanitizer build): no man pages")
endif()
