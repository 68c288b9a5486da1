# What both mingw-w64 toolchains share; each sets XD_MINGW_TRIPLE and
# CMAKE_SYSTEM_PROCESSOR, then includes this.
set(CMAKE_SYSTEM_NAME Windows)

# The POSIX threads variant: std::thread needs it (GCC's win32 thread model
# has none). Linked statically below, winpthread goes into the .exe: no DLL.
find_program(CMAKE_CXX_COMPILER NAMES ${XD_MINGW_TRIPLE}-g++-posix ${XD_MINGW_TRIPLE}-g++ REQUIRED)
# C, for LZ4 built from its sources (cmake/lz4-windows.cmake).
find_program(CMAKE_C_COMPILER NAMES ${XD_MINGW_TRIPLE}-gcc-posix ${XD_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${XD_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${XD_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# GCC 12 warns of overlapping copies deep inside libstdc++'s std::string
# when it inlines assignments at -O2 and above (GCC bug 105329): noise.
set(CMAKE_CXX_FLAGS_INIT "-Wno-restrict")
