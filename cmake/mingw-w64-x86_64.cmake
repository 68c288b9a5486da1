# Cross-builds the Windows console tool with mingw-w64 (x86_64), linked
# statically: the .exe needs no DLL beyond those Windows ships.
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(XD_MINGW_TRIPLE x86_64-w64-mingw32)

# Either threads variant does: the tool starts no threads.
find_program(CMAKE_CXX_COMPILER NAMES ${XD_MINGW_TRIPLE}-g++-win32 ${XD_MINGW_TRIPLE}-g++-posix
             ${XD_MINGW_TRIPLE}-g++ REQUIRED)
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
