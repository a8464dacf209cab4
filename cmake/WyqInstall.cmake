# Install rules: the two libraries with versioned names (SONAME lib<name>.so.<major>), the public
# headers with the generated schema and version headers they include, the CMake package
# configuration, the pkg-config file and, when it is built, the Python module.
#
#   <prefix>/lib/libwyq_gateway_client.so.3.2.14, .so.3, .so      (and libwyq_query_client)
#   <prefix>/include/wyq_gateway_client/*.h, *.pb.h
#   <prefix>/lib/cmake/wyq_gateway_client/                        find_package(... CONFIG)
#   <prefix>/lib/pkgconfig/wyq_gateway_client.pc
#   <prefix>/lib/python3/dist-packages/wyq_gateway_client.py, _wyq_gateway_client.so

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(WYQ_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/wyq_gateway_client)
set(WYQ_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/wyq_gateway_client)
set(WYQ_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(WYQ_INSTALL_PYTHONDIR lib/python3/dist-packages CACHE STRING
    "Folder of the Python module, relative to the install prefix")

# --- Libraries -------------------------------------------------------------------------------

foreach(lib wyq_gateway_client wyq_query_client)
  set_target_properties(${lib} PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
endforeach()
set(WYQ_GATEWAY_CLIENT_FILE libwyq_gateway_client.so.${PROJECT_VERSION})
set(WYQ_GATEWAY_CLIENT_SONAME libwyq_gateway_client.so.${PROJECT_VERSION_MAJOR})
set(WYQ_QUERY_CLIENT_FILE libwyq_query_client.so.${PROJECT_VERSION})
set(WYQ_QUERY_CLIENT_SONAME libwyq_query_client.so.${PROJECT_VERSION_MAJOR})

# The Python module is a link to the gateway library in the module folder, and the loader takes
# $ORIGIN from the path it opened: the installed library also looks in the library folder as
# seen from there, so that it finds the query library when loaded as the module.
file(RELATIVE_PATH WYQ_LIBDIR_FROM_PYTHONDIR
     ${CMAKE_INSTALL_PREFIX}/${WYQ_INSTALL_PYTHONDIR} ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
string(REGEX REPLACE "/$" "" WYQ_LIBDIR_FROM_PYTHONDIR "${WYQ_LIBDIR_FROM_PYTHONDIR}")
set_target_properties(wyq_gateway_client PROPERTIES
  INSTALL_RPATH "$ORIGIN;$ORIGIN/${WYQ_LIBDIR_FROM_PYTHONDIR}")

install(TARGETS wyq_gateway_client wyq_query_client
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

# --- Headers ---------------------------------------------------------------------------------

set(WYQ_PUBLIC_HEADERS
  base_define.h
  client_factory_base.h
  client_interface.h
  log_define.h
  message_handle.h
  wyq_client_factory.h
  wyq_gateway.h
  wyq_tazq_client_factory.h)
include(WyqSourceList)
wyq_check_sources_listed(${PROJECT_SOURCE_DIR}/include ${WYQ_PUBLIC_HEADERS})
list(TRANSFORM WYQ_PUBLIC_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/include/)

# Every schema header: the public headers include the request, reply and record containers,
# which include the record schemas in turn.
include(${PROJECT_SOURCE_DIR}/protobuf/schema_files.cmake)
list(TRANSFORM WYQ_PROTO_FILES REPLACE "\\.proto$" ".pb.h" OUTPUT_VARIABLE WYQ_SCHEMA_HEADERS)
list(TRANSFORM WYQ_SCHEMA_HEADERS PREPEND ${PROJECT_BINARY_DIR}/protobuf/)

install(FILES
  ${WYQ_PUBLIC_HEADERS}
  ${WYQ_GENERATED_INCLUDE_DIR}/wyq_gateway_version.h
  ${WYQ_SCHEMA_HEADERS}
  ${PROJECT_SOURCE_DIR}/query_client/include/wyq_query_client.h
  ${PROJECT_BINARY_DIR}/query_client/NembrixQueryResponse.pb.h
  DESTINATION ${WYQ_INSTALL_INCLUDEDIR})

# --- CMake package and pkg-config file -------------------------------------------------------

configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/install/wyq_gateway_client-config.cmake.in
  ${PROJECT_BINARY_DIR}/install/wyq_gateway_client-config.cmake
  INSTALL_DESTINATION ${WYQ_INSTALL_CMAKEDIR}
  PATH_VARS WYQ_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/install/wyq_gateway_client-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/install/wyq_gateway_client-config.cmake
  ${PROJECT_BINARY_DIR}/install/wyq_gateway_client-config-version.cmake
  DESTINATION ${WYQ_INSTALL_CMAKEDIR})

file(RELATIVE_PATH WYQ_PC_PREFIX_FROM_PCDIR
     ${CMAKE_INSTALL_PREFIX}/${WYQ_INSTALL_PKGCONFIGDIR} ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" WYQ_PC_PREFIX_FROM_PCDIR "${WYQ_PC_PREFIX_FROM_PCDIR}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/install/wyq_gateway_client.pc.in
               ${PROJECT_BINARY_DIR}/install/wyq_gateway_client.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/install/wyq_gateway_client.pc
        DESTINATION ${WYQ_INSTALL_PKGCONFIGDIR})

# --- Python module ---------------------------------------------------------------------------

if(TARGET wyq_python_binding)
  install(FILES ${WYQ_MODULE_DIR}/wyq_gateway_client.py DESTINATION ${WYQ_INSTALL_PYTHONDIR})
  file(RELATIVE_PATH WYQ_LIBRARY_FROM_PYTHONDIR ${CMAKE_INSTALL_PREFIX}/${WYQ_INSTALL_PYTHONDIR}
       ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/${WYQ_GATEWAY_CLIENT_SONAME})
  install(CODE "
    set(module_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${WYQ_INSTALL_PYTHONDIR}\")
    message(STATUS \"Installing: \${module_dir}/_wyq_gateway_client.so\")
    file(CREATE_LINK ${WYQ_LIBRARY_FROM_PYTHONDIR} \${module_dir}/_wyq_gateway_client.so SYMBOLIC)
  ")
endif()

# --- Test: an installed copy builds and runs consumers ---------------------------------------

# The plain build only: sanitizer builds would need their runtime in every consumer.
if(WYQ_BUILD_TESTS AND WYQ_SANITIZE STREQUAL "")
  set(expect_module "")
  if(TARGET wyq_python_binding)
    set(expect_module python)
  endif()
  add_test(NAME install_check
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-install.sh ${PROJECT_BINARY_DIR} ${expect_module})
  set_tests_properties(install_check PROPERTIES TIMEOUT 600 LABELS install COST 80)
endif()
