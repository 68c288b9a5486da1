# Packages. On Linux, three Debian packages through CPack (make deb, which is
# cpack -G DEB in a build configured for /usr), laid out as Debian lays out
# a library:
#   libxdimage0     libxdimage.so.0 (the file and its SONAME link)
#   libxdimage-dev  the libxdimage.so link, the static library, the headers,
#                   the CMake package and xdimage.pc (cmake/library.cmake);
#                   depends on libxdimage0 of the same version
#   xdimage-tools   the tools (every install() without a component of its
#                   own: xdunpack, xdpack, xdmount) and their manual pages.
#                   They link libxdimage statically: they are built on the
#                   layers (reader.h, source.h, ...) that the shared library
#                   keeps hidden so that its interface can hold
# For the Windows cross build, a zip of the .exe's and their documents
# (make windows-zip).
# The one version is the project's; the packages' revision, their
# changelog and its entries are cmake/changelog's.

if(WIN32)
  # xdls.exe: examples/c built against xdimage.dll, which the wine tests run
  # (make test-windows).
  enable_language(C)
  add_executable(xdls ${CMAKE_SOURCE_DIR}/examples/c/xdls.c)
  target_link_libraries(xdls PRIVATE xdimage_dll)
  target_link_options(xdls PRIVATE -static)
  # xdimage-VERSION-windows-ARCH.zip: the .exe's, README.md, LICENSE and the
  # manual pages as plain text, in one directory of that name; xdimage.dll
  # with its import library, xdimage.def and the headers for programs of
  # one's own.
  set(XD_ZIP_NAME xdimage-${PROJECT_VERSION}-windows-${CMAKE_SYSTEM_PROCESSOR})
  add_custom_target(windows-zip
    COMMAND ${CMAKE_COMMAND} -DNAME=${XD_ZIP_NAME} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
      -DOUT_DIR=${CMAKE_BINARY_DIR} -DSTRIP=${CMAKE_STRIP}
      "-DFILES=$<TARGET_FILE:xdunpack>;$<TARGET_FILE:xdpack>;$<TARGET_FILE:xdimage_dll>"
      "-DLIBRARY_FILES=$<TARGET_LINKER_FILE:xdimage_dll>;${CMAKE_BINARY_DIR}/xdimage.def"
      "-DHEADERS=${CMAKE_SOURCE_DIR}/include/xdimage/xdimage_c.h;${CMAKE_BINARY_DIR}/include/xdimage/version.h"
      "-DPAGES=xdunpack;xdpack" -P ${CMAKE_CURRENT_LIST_DIR}/windows-zip.cmake
    DEPENDS xdunpack xdpack xdimage_dll
    COMMENT "Packing ${XD_ZIP_NAME}.zip"
    VERBATIM)
  return()
endif()

# The latest entry of cmake/changelog names the packages' version: the
# project's, with the Debian revision after it.
set(XD_CHANGELOG ${CMAKE_CURRENT_LIST_DIR}/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${XD_CHANGELOG} ${CMAKE_SOURCE_DIR}/LICENSE)
file(STRINGS ${XD_CHANGELOG} XD_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT XD_CHANGELOG_TOP MATCHES "^xdimage \\(([^)]+)-([^)-]+)\\) ")
  message(FATAL_ERROR "cmake/changelog: the first line is not \"xdimage (VERSION-REVISION) ...\"")
endif()
set(XD_DEB_RELEASE ${CMAKE_MATCH_2})
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(WARNING "cmake/changelog's latest entry is for ${CMAKE_MATCH_1}, the project is "
                  "${PROJECT_VERSION}: add an entry for it before making packages")
endif()

# /usr/share/doc/PACKAGE/copyright: the project's LICENSE (the MIT licence,
# called Expat in Debian), under the name of the work it covers.
file(READ ${CMAKE_SOURCE_DIR}/LICENSE XD_LICENSE)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/deb/copyright CONTENT
"xdimage: the xdunpack, xdpack and xdmount tools and the libxdimage library.

License: Expat

${XD_LICENSE}")
# The shared library's package has ldconfig run once dpkg is done.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/deb/triggers CONTENT "activate-noawait ldconfig\n")

set(CPACK_PACKAGE_NAME xdimage)
set(CPACK_PACKAGE_VENDOR "the xdimage authors")
set(CPACK_PACKAGE_CONTACT "${XD_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL lib dev tools python)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${XD_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SOURCE xdimage)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from what the binaries link (dpkg-shlibdeps, from dpkg-dev), and a
# shlibs file for libxdimage.so.0 (a program built against this version
# runs with it or a later one).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME xdimage-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "tools for Xbox DVD filesystem (XDVDFS) images
xdunpack extracts, lists, inspects and checks Xbox DVD filesystem (XDVDFS)
images: bare images, full-disc dumps, split sets, CCI and CSO. xdpack
writes images from a directory tree or rewrites an image as a plain file,
a split set or a CCI.")
if(TARGET xdmount)
  string(APPEND CPACK_DEBIAN_TOOLS_DESCRIPTION " xdmount mounts an image read-only through FUSE.")
  # fusermount3, for mounting as an ordinary user.
  set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS fuse3)
endif()

set(XD_LIB_DESCRIPTION "libxdimage opens XDVDFS images of every kind (bare images, full-disc dumps,
split sets, CCI and CSO), walks and finds their entries, reads their files,
checks them, and writes new images.")
set(CPACK_DEBIAN_LIB_PACKAGE_NAME libxdimage${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
# ldconfig through dpkg's trigger alone, and no maintainer scripts: CPack
# writes a postinst and a postrm calling ldconfig unless CONTROL_EXTRA names
# files of those names, and it leaves out any named there that do not exist
# (with a warning: "missing file: .../deb/none/postinst").
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/deb/triggers
  ${CMAKE_BINARY_DIR}/deb/none/postinst ${CMAKE_BINARY_DIR}/deb/none/postrm)
set(CPACK_DEBIAN_LIB_DESCRIPTION "library for Xbox DVD filesystem (XDVDFS) images
${XD_LIB_DESCRIPTION}
.
This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libxdimage-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The shared library of this very build; the static library and
# xdimage.pc's Requires.private need LZ4's and OpenSSL's.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "libxdimage${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION}-${XD_DEB_RELEASE}), liblz4-dev, libssl-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION "library for Xbox DVD filesystem (XDVDFS) images (development)
${XD_LIB_DESCRIPTION}
.
This package holds what a program is built with: the headers, the
libxdimage.so link, the static library, a CMake package
(find_package(xdimage)) and xdimage.pc for pkg-config. Only
xdimage/xdimage.h is the shared library's interface; the other headers are
for programs linked with the static library.")

# python3-xdimage: the pure-Python package (python/xdimage), which loads
# libxdimage.so.0 through ctypes: the shared library of this very build.
# Only in the package: a plain install leaves Python's own places to pip.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/python/xdimage DESTINATION lib/python3/dist-packages
  COMPONENT python EXCLUDE_FROM_ALL FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  PATTERN __pycache__ EXCLUDE)
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-xdimage)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
  "libxdimage${PROJECT_VERSION_MAJOR} (>= ${PROJECT_VERSION}-${XD_DEB_RELEASE}), python3:any")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python module for Xbox DVD filesystem (XDVDFS) images
${XD_LIB_DESCRIPTION}
.
This package holds the Python 3 module xdimage, which binds libxdimage's C
interface through ctypes: open an image from a path, the parts of a split
set or a file object, walk, read and extract its files, check it, and
write images.")

# What each package's tree gets once its files are staged: manual pages
# compressed, and /usr/share/doc/PACKAGE/ with copyright and changelog.
set(CPACK_XD_COPYRIGHT ${CMAKE_BINARY_DIR}/deb/copyright)
set(CPACK_XD_CHANGELOG ${XD_CHANGELOG})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb-stage.cmake)

include(CPack)

# The install test (tests/install_test.cpp) builds the example against what it
# installs, and makes, unpacks and uses the packages.
if(TARGET xdinstalltests)
  if(TARGET xdmount)
    set(XD_HAVE_XDMOUNT 1)
  else()
    set(XD_HAVE_XDMOUNT 0)
  endif()
  if(XD_SANITIZE)
    set(XD_EXAMPLE_CXX_FLAGS "-fsanitize=address,undefined")
  endif()
  target_compile_definitions(xdinstalltests PRIVATE
    XD_PROJECT_VERSION="${PROJECT_VERSION}"
    XD_LIBDIR="${CMAKE_INSTALL_LIBDIR}"
    XD_INCLUDEDIR="${CMAKE_INSTALL_INCLUDEDIR}"
    XD_CPACK_COMMAND="${CMAKE_CPACK_COMMAND}"
    XD_CXX_COMPILER="${CMAKE_CXX_COMPILER}"
    XD_EXAMPLE_CXX_FLAGS="${XD_EXAMPLE_CXX_FLAGS}"
    XD_HAVE_XDMOUNT=${XD_HAVE_XDMOUNT})
  # Everything an install takes.
  add_dependencies(xdinstalltests xdimage xdimage_static xdpack)
  if(TARGET xdmount)
    add_dependencies(xdinstalltests xdmount)
  endif()
endif()
