# The Windows build (scripts/windows.sh): libcurl, zlib and cJSON built static from Debian's
# source packages, found through CMAKE_PREFIX_PATH (zlib through ZLIB_LIBRARY and
# ZLIB_INCLUDE_DIR), under the names the POSIX build gets from pkg-config. Everything is linked statically (the C++ runtime, libgcc and winpthread too), so
# the DLL and the programs need nothing beside Windows' own DLLs.
# libcurl decodes gzip and deflate with zlib, which its package names as ZLIB::ZLIB.
find_package(ZLIB REQUIRED)
find_package(CURL CONFIG REQUIRED)
find_package(cJSON CONFIG REQUIRED)

add_library(PkgConfig::CURL INTERFACE IMPORTED)
target_link_libraries(PkgConfig::CURL INTERFACE CURL::libcurl)
# cJSON's header marks every function dllexport unless its users hide its symbols too.
add_library(PkgConfig::CJSON INTERFACE IMPORTED)
target_link_libraries(PkgConfig::CJSON INTERFACE cjson)
target_compile_definitions(PkgConfig::CJSON INTERFACE CJSON_HIDE_SYMBOLS)
# CoCreateGuid.
add_library(PkgConfig::UUID INTERFACE IMPORTED)
target_link_libraries(PkgConfig::UUID INTERFACE ole32)

add_link_options(-static)
# The Windows log root, built in and named here only: the library turns its "/" into
# backslashes (d:\qevoPay\log); the command line and the tests read the library's lines through
# it as it stands (Windows takes either separator, and "/" needs no escape in a C string).
set(QEVOPAY_LOG_ROOT "d:/qevoPay/log" CACHE STRING "" FORCE)
# Windows finds a program's DLLs beside it: every program and the DLL land in one folder.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)

# A VERSIONINFO resource for `target`, from the project's version.
enable_language(RC)
function(qevopay_add_version_resource target description)
  get_target_property(type ${target} TYPE)
  get_target_property(output_name ${target} OUTPUT_NAME)
  if(NOT output_name)
    set(output_name ${target})
  endif()
  if(type STREQUAL "SHARED_LIBRARY")
    set(QEVOPAY_RC_FILE_TYPE VFT_DLL)
    set(QEVOPAY_RC_FILE_NAME ${output_name}.dll)
  else()
    set(QEVOPAY_RC_FILE_TYPE VFT_APP)
    set(QEVOPAY_RC_FILE_NAME ${output_name}.exe)
  endif()
  set(QEVOPAY_RC_DESCRIPTION ${description})
  set(QEVOPAY_RC_INTERNAL_NAME ${output_name})
  set(rc_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc_file} @ONLY)
  target_sources(${target} PRIVATE ${rc_file})
endfunction()

# cpp-httplib for the gateway simulator: the single header of Debian's source package (its
# binary package holds a header split from a compiled Linux library), over Winsock.
set(QEVOPAY_HTTPLIB_SOURCE "" CACHE PATH "Unpacked cpp-httplib source holding httplib.h")
if(QEVOPAY_HTTPLIB_SOURCE)
  add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
  target_include_directories(PkgConfig::HTTPLIB SYSTEM INTERFACE ${QEVOPAY_HTTPLIB_SOURCE})
  target_link_libraries(PkgConfig::HTTPLIB INTERFACE ws2_32)
endif()
