# LZ4 for the Windows cross build. mingw-w64 has no liblz4 of its own, so the
# block APIs the tools use, LZ4 and LZ4 HC (lib/lz4.c, lib/lz4hc.c), are
# compiled here into a static library from Debian's lz4 source package, which
# `make windows` fetches with `apt-get source lz4` into a build directory:
# XD_LZ4_SOURCE_DIR is its unpacked top directory. Sets XD_LZ4_INCLUDE and
# XD_LZ4_LIBRARY, as find_path and find_library do for a native build.
set(XD_LZ4_SOURCE_DIR "" CACHE PATH "Debian's lz4 source package, unpacked (apt-get source lz4)")
if(NOT EXISTS "${XD_LZ4_SOURCE_DIR}/lib/lz4.c" OR NOT EXISTS "${XD_LZ4_SOURCE_DIR}/lib/lz4hc.c")
  message(FATAL_ERROR "The Windows build compiles LZ4 from its sources: set XD_LZ4_SOURCE_DIR to "
                      "the directory 'apt-get source lz4' unpacked (make windows does)")
endif()
enable_language(C)
add_library(xdlz4 STATIC "${XD_LZ4_SOURCE_DIR}/lib/lz4.c" "${XD_LZ4_SOURCE_DIR}/lib/lz4hc.c")
# Its code, its warnings: the project's -Wall -Wextra are for the project's code.
target_compile_options(xdlz4 PRIVATE -w)
set(XD_LZ4_INCLUDE "${XD_LZ4_SOURCE_DIR}/lib")
set(XD_LZ4_LIBRARY xdlz4)
