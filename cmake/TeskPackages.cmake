# Debian packages by CPack (cpack -G DEB in a build configured for /usr;
# scripts/package does it all): one package per install component.
#   libtesk0      libtesk.so.0, the C routines
#   libtesk-api0  libtesk_api.so.0, the C++ API and the substitute host
#   libtesk-dev   headers, the .so links, the CMake package, tesk.pc
#   tesk          the command, its man pages, bash completion
# Depends of the libraries and the command come from dpkg-shlibdeps; the
# packages' own shlibs files let it map libtesk*.so.0 to them.
set(TESK_DEBIAN_RELEASE 1 CACHE STRING "Debian revision of the packages")

# Every package carries its copyright and changelog, as Debian wants.
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in
               ${PROJECT_BINARY_DIR}/packaging/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz
  COMMAND gzip -9nkf changelog.Debian
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/packaging
  DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.Debian)
add_custom_target(tesk_debian_changelog ALL
                  DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz)

set(tesk_components runtime)
set(tesk_package_runtime libtesk${TESK_SOVERSION})
if(TARGET tesk_api)
  list(APPEND tesk_components api dev)
  set(tesk_package_api libtesk-api${TESK_SOVERSION})
  set(tesk_package_dev libtesk-dev)
endif()
set(tesk_cli_blas_dir "")
if(TARGET tesk_cli)
  list(APPEND tesk_components command)
  set(tesk_package_command tesk)
  get_target_property(tesk_cli_blas_dir tesk_cli TESK_BLAS_DIR)
endif()
# Lintian's overrides, each with the reason, go with every package.
foreach(component IN LISTS tesk_components)
  set(package ${tesk_package_${component}})
  set(tesk_extra_overrides "")
  if(component STREQUAL "command" AND tesk_cli_blas_dir)
    set(tesk_blas_overrides ${PROJECT_SOURCE_DIR}/packaging/debian/lintian-overrides-blas.in)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${tesk_blas_overrides})
    file(READ ${tesk_blas_overrides} tesk_extra_overrides)
    string(CONFIGURE "${tesk_extra_overrides}" tesk_extra_overrides @ONLY)
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/lintian-overrides.in
                 ${PROJECT_BINARY_DIR}/packaging/${package}/${package} @ONLY)
  # Only in a component's own installation (what CPack does), not in a
  # plain cmake --install.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
                ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/${package}/${package}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tesk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "tesk developers <tesk@example.org>")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://tesk.example.org")
set(CPACK_COMPONENTS_ALL ${tesk_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TESK_DEBIAN_RELEASE})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SOURCE tesk)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# dpkg-shlibdeps finds libtesk*.so.0 in the packages being built.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${PROJECT_BINARY_DIR} ${PROJECT_BINARY_DIR}/api)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_STRIP_FILES ON)

set(tesk_about "tesk computes experimental variograms (nine estimators, several
directions, robust and trimmed), fits variogram models, predicts by
universal kriging (global or in local neighbourhoods, with standard
errors and cross-validation) and simulates Gaussian random fields,
unconditionally or conditioned on data, for points in the plane.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${tesk_package_runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/triggers)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
"two-dimensional geostatistics library: C routines
${tesk_about}
.
This package holds libtesk.so.0: stateless routines with C linkage on
arrays the caller owns, for hosts that load them through a foreign
function interface.")

set(CPACK_DEBIAN_API_PACKAGE_NAME ${tesk_package_api})
set(CPACK_DEBIAN_API_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_API_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/triggers)
set(CPACK_COMPONENT_API_DEPENDS runtime)
set(CPACK_COMPONENT_API_DESCRIPTION
"two-dimensional geostatistics library: C++ API
${tesk_about}
.
This package holds libtesk_api.so.0, the C++20 interface: checked inputs,
models in text form, typed errors. It also provides the host services
that the C routines of libtesk0 call.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${tesk_package_dev})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS runtime api)
# tesk.pc requires the modules of GSL, FFTW3 and NLopt (Requires.private).
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libgsl-dev, libfftw3-dev, libnlopt-dev")
set(CPACK_COMPONENT_DEV_DESCRIPTION
"two-dimensional geostatistics library: development files
${tesk_about}
.
This package holds the headers of the C routines and of the C++ API, the
CMake package (find_package(tesk)) and the pkg-config file tesk.pc.")

set(CPACK_DEBIAN_COMMAND_PACKAGE_NAME ${tesk_package_command})
set(CPACK_DEBIAN_COMMAND_PACKAGE_SECTION science)
set(CPACK_COMPONENT_COMMAND_DEPENDS api)
# PLplot loads its drivers as modules, which dpkg-shlibdeps cannot see; the
# plots need the cairo driver (pngcairo, svgcairo).
set(CPACK_DEBIAN_COMMAND_PACKAGE_DEPENDS "plplot-driver-cairo")
# The command loads its BLAS from one folder (cli/CMakeLists.txt), which
# dpkg-shlibdeps maps to any BLAS: it depends on the package of that folder.
if(tesk_cli_blas_dir)
  execute_process(COMMAND dpkg-query --search ${tesk_cli_blas_dir}/libopenblas.so.0
                  OUTPUT_VARIABLE tesk_blas_owner ERROR_QUIET RESULT_VARIABLE tesk_blas_unowned)
  if(tesk_blas_unowned EQUAL 0 AND tesk_blas_owner MATCHES "^([^:,]+)")
    string(APPEND CPACK_DEBIAN_COMMAND_PACKAGE_DEPENDS ", ${CMAKE_MATCH_1}")
  endif()
endif()
set(CPACK_COMPONENT_COMMAND_DESCRIPTION
"two-dimensional geostatistics from CSV files
${tesk_about}
.
This package holds the tesk command: from CSV files to variograms, fitted
models, kriged maps (CSV or GeoTIFF), cross-validation and simulations,
with plots.")

include(CPack)
