# The C interface's own tests beside the gtest suite: its header compiled
# as strict C99, a C program built against the shared library, and the
# Python package's tests (python/tests, with Debian's python3 and pytest).
if(NOT XD_TESTS OR WIN32)
  return()
endif()

find_program(XD_CC NAMES cc gcc)
if(XD_CC)
  add_test(NAME CApi.HeaderIsStrictC99
    COMMAND ${XD_CC} -std=c99 -pedantic -Wall -Wextra -Werror -fsyntax-only
      -I${CMAKE_SOURCE_DIR}/include -x c ${CMAKE_SOURCE_DIR}/include/xdimage/xdimage_c.h)
endif()

# examples/c built against the installed library (CMake and pkg-config).
if(XD_CC AND TARGET xdimage)
  set(XD_C_EXAMPLE_FLAGS "")
  if(XD_SANITIZE)
    set(XD_C_EXAMPLE_FLAGS "-fsanitize=address,undefined")
  endif()
  add_test(NAME CApi.ExampleBuildsAgainstTheInstall
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/capi_example_test.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}
      ${XD_CC} "${XD_C_EXAMPLE_FLAGS}")
endif()

# Debian's python3 first: that is where python3-pytest installs.
find_program(XD_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(XD_PYTHON3 python3)
if(XD_PYTHON3 AND TARGET xdimage)
  add_test(NAME Python.Package
    COMMAND ${CMAKE_COMMAND} -E env
      XDIMAGE_LIBRARY=$<TARGET_FILE:xdimage>
      XD_TOOLS_DIR=$<TARGET_FILE_DIR:xdunpack>
      PYTHONPATH=${CMAKE_SOURCE_DIR}/python
      PYTHONDONTWRITEBYTECODE=1
      ${XD_PYTHON3} -m pytest -q -p no:cacheprovider ${CMAKE_SOURCE_DIR}/python/tests)
  # pytest missing: skipped, as the other tests skip what the machine lacks.
  set_tests_properties(Python.Package PROPERTIES SKIP_REGULAR_EXPRESSION "No module named pytest"
    TIMEOUT 600)
  if(XD_SANITIZE)
    # The library is built with the sanitizers; python3 is not: their
    # runtimes go in first.
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
      OUTPUT_VARIABLE XD_ASAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libubsan.so
      OUTPUT_VARIABLE XD_UBSAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(XD_ASAN_RUNTIME "${XD_ASAN_RUNTIME}:${XD_UBSAN_RUNTIME}")
    set_tests_properties(Python.Package PROPERTIES ENVIRONMENT
      "LD_PRELOAD=${XD_ASAN_RUNTIME};ASAN_OPTIONS=detect_leaks=0")
  endif()
endif()
