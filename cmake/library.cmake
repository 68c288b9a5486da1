# libxdimage: everything under lib/ (the format, the sources, the host
# layer), compiled once as position-independent objects and linked from them
# into a static libxdimage.a and, except on Windows, a shared
# libxdimage.so.MAJOR.MINOR.PATCH. The tools' own code (tools/) is xdcore, a
# static library on top of the static libxdimage; the tools and the tests
# link xdcore.
#
# Every source in XD_CORE_SOURCES under lib/ goes to the library, the rest to
# xdcore: a new file joins the right side by where it lives.
include(GNUInstallDirs)
find_package(Threads REQUIRED)

# Files that have no install(... COMPONENT) of their own (the tools, their
# manual pages) belong to the tools' package; the library's files name theirs.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME tools)

configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in ${CMAKE_BINARY_DIR}/include/xdimage/version.h @ONLY)

set(XD_LIB_SOURCES ${XD_CORE_SOURCES})
list(FILTER XD_LIB_SOURCES INCLUDE REGEX "^lib/")
set(XD_TOOL_SOURCES ${XD_CORE_SOURCES})
list(FILTER XD_TOOL_SOURCES EXCLUDE REGEX "^lib/")
list(APPEND XD_LIB_SOURCES ${XD_HOST_SOURCE} lib/host/host_common.cpp)
# Digests come from the platform's library behind lib/host/hash.h: OpenSSL's
# libcrypto, or CNG (bcrypt) on Windows.
if(WIN32)
  list(APPEND XD_LIB_SOURCES lib/host/hash_windows.cpp)
  set(XD_CRYPTO_LIBRARY bcrypt)
else()
  find_package(OpenSSL COMPONENTS Crypto)
  xd_need(OpenSSL_Crypto_FOUND "OpenSSL's libcrypto (headers)" libssl-dev)
  list(APPEND XD_LIB_SOURCES lib/host/hash_posix.cpp)
  set(XD_CRYPTO_LIBRARY OpenSSL::Crypto)
endif()
list(REMOVE_DUPLICATES XD_LIB_SOURCES)

# Public headers: include/ (xdimage/xdimage.h) and the configured
# xdimage/version.h; lib/'s own headers stay private to it and the tools.
set(XD_LIB_INCLUDES
  $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include>
  $<BUILD_INTERFACE:${CMAKE_BINARY_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

add_library(xdimage_objects OBJECT ${XD_LIB_SOURCES})
# Built hidden: the shared library exports only what xdimage/xdimage.h marks
# XDIMAGE_API (and the version script keeps the standard library's
# instantiations to itself). The static library holds everything, for the
# tools, which also use the layers' private headers.
set_target_properties(xdimage_objects PROPERTIES POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_include_directories(xdimage_objects PUBLIC ${XD_LIB_INCLUDES}
  PRIVATE lib lib/source ${CMAKE_BINARY_DIR}/nlohmann-include)
target_link_libraries(xdimage_objects PRIVATE ${XD_CRYPTO_LIBRARY} Threads::Threads)

# What a program linking libxdimage links besides: LZ4 (found by name once
# installed), the crypto library and threads.
set(XD_LIB_DEPENDENCIES
  $<BUILD_INTERFACE:${XD_LZ4_LIBRARY}> $<INSTALL_INTERFACE:lz4>
  ${XD_CRYPTO_LIBRARY} Threads::Threads)

add_library(xdimage_static STATIC $<TARGET_OBJECTS:xdimage_objects>)
set_target_properties(xdimage_static PROPERTIES OUTPUT_NAME xdimage EXPORT_NAME xdimage_static)
target_include_directories(xdimage_static PUBLIC ${XD_LIB_INCLUDES})
target_link_libraries(xdimage_static PUBLIC ${XD_LIB_DEPENDENCIES})
# The project builds as C++20; a program using the interface needs C++17.
target_compile_features(xdimage_static INTERFACE cxx_std_17)

# The shared library; the Windows build makes only what its .exe's need.
if(NOT WIN32)
  add_library(xdimage SHARED $<TARGET_OBJECTS:xdimage_objects>)
  set_target_properties(xdimage PROPERTIES
    OUTPUT_NAME xdimage
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
  target_include_directories(xdimage PUBLIC ${XD_LIB_INCLUDES})
  target_link_libraries(xdimage PRIVATE ${XD_LIB_DEPENDENCIES})
  target_compile_features(xdimage INTERFACE cxx_std_17)
  set(XD_VERSION_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/libxdimage.map)
  target_link_options(xdimage PRIVATE LINKER:--version-script=${XD_VERSION_SCRIPT})
  set_property(TARGET xdimage APPEND PROPERTY LINK_DEPENDS ${XD_VERSION_SCRIPT})
  # Every symbol it uses resolved at its own link (the sanitizers' runtime
  # is left to the program's).
  if(NOT XD_SANITIZE)
    target_link_options(xdimage PRIVATE LINKER:--no-undefined)
  endif()
endif()

# On Windows, xdimage.dll: the C interface (xdimage/xdimage_c.h, the
# functions marked XDIMAGE_C_API alone), with its import library
# libxdimage.dll.a and xdimage.def (from which MSVC's lib /def makes a
# .lib). It carries the C++ runtime, winpthread and LZ4 within it: one file
# to ship.
if(WIN32)
  add_library(xdimage_dll SHARED $<TARGET_OBJECTS:xdimage_objects>)
  set_target_properties(xdimage_dll PROPERTIES OUTPUT_NAME xdimage PREFIX "" IMPORT_PREFIX lib)
  target_include_directories(xdimage_dll PUBLIC ${XD_LIB_INCLUDES})
  target_link_libraries(xdimage_dll PRIVATE ${XD_LIB_DEPENDENCIES})
  target_link_options(xdimage_dll PRIVATE -static -Wl,--output-def,${CMAKE_BINARY_DIR}/xdimage.def)
endif()

# The tools' code, on the static library. The tools (and the tests) also
# use the library's private headers under lib/, which are never installed.
add_library(xdcore STATIC ${XD_TOOL_SOURCES})
target_include_directories(xdcore PUBLIC tools ${CMAKE_SOURCE_DIR}/lib)
target_link_libraries(xdcore PUBLIC xdimage_static)

# ---- installing the library ------------------------------------------------------
# Components, one Debian package each (cmake/package.cmake): lib, the shared
# library under its SONAME; dev, the rest below. The headers, both libraries, a CMake package (find_package(xdimage) gives
# xdimage::xdimage, the shared library, and xdimage::xdimage_static) and
# xdimage.pc for pkg-config; all relocatable, so that `cmake --install
# --prefix P` works for any P.
if(NOT WIN32)
  include(CMakePackageConfigHelpers)
  set(XD_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/xdimage)
  install(TARGETS xdimage xdimage_static EXPORT xdimage-targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
      PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
  install(DIRECTORY include/xdimage DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
  install(FILES ${CMAKE_BINARY_DIR}/include/xdimage/version.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/xdimage COMPONENT dev)
  install(EXPORT xdimage-targets NAMESPACE xdimage:: DESTINATION ${XD_CMAKE_DIR} COMPONENT dev)
  configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/xdimage-config.cmake.in
    ${CMAKE_BINARY_DIR}/cmake/xdimage-config.cmake INSTALL_DESTINATION ${XD_CMAKE_DIR})
  # While the version is 0.x, a minor release may change the interface
  # (semantic versioning's rule for 0.y.z): a program asking for 0.4 takes
  # any 0.4.z and nothing else. From 1.0 on, SameMajorVersion.
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/xdimage-config-version.cmake
    COMPATIBILITY SameMinorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/cmake/xdimage-config.cmake
    ${CMAKE_BINARY_DIR}/cmake/xdimage-config-version.cmake
    DESTINATION ${XD_CMAKE_DIR} COMPONENT dev)
  # xdimage.pc finds its prefix from where it lies (${pcfiledir}).
  file(RELATIVE_PATH XD_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" XD_PC_TO_PREFIX "${XD_PC_TO_PREFIX}")
  # xdimage-static.pc: the static library, for programs that want no
  # libxdimage.so at run time.
  configure_file(${CMAKE_CURRENT_LIST_DIR}/xdimage.pc.in ${CMAKE_BINARY_DIR}/xdimage.pc @ONLY)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/xdimage-static.pc.in ${CMAKE_BINARY_DIR}/xdimage-static.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/xdimage.pc ${CMAKE_BINARY_DIR}/xdimage-static.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endif()
