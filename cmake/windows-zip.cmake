# Packs the Windows build for people: cmake -P, from the windows-zip target
# (cmake/package.cmake), with
#   NAME        the zip's name without .zip, and the directory inside it
#   SOURCE_DIR  the project's sources (README.md, LICENSE, man/)
#   OUT_DIR     where the zip goes
#   FILES       the .exe's (and the .dll), stripped in the zip with STRIP when given
#   LIBRARY_FILES  files for linking with the .dll, into lib/
#   HEADERS     the C interface's headers, into include/xdimage/
#   PAGES       the tools whose manual pages go in, as NAME.txt
# Text files get Windows' line ends.
find_program(XD_GROFF groff REQUIRED)

set(dir ${OUT_DIR}/${NAME})
file(REMOVE_RECURSE ${dir} ${OUT_DIR}/${NAME}.zip)
file(MAKE_DIRECTORY ${dir})
file(COPY ${FILES} DESTINATION ${dir})
if(STRIP)
  foreach(file IN LISTS FILES)
    get_filename_component(name ${file} NAME)
    execute_process(COMMAND ${STRIP} ${dir}/${name} COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
endif()

if(LIBRARY_FILES)
  file(COPY ${LIBRARY_FILES} DESTINATION ${dir}/lib)
endif()
if(HEADERS)
  file(COPY ${HEADERS} DESTINATION ${dir}/include/xdimage)
endif()

function(xd_write_crlf path text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${path} "${text}")
endfunction()

foreach(doc README.md LICENSE)
  file(READ ${SOURCE_DIR}/${doc} text)
  xd_write_crlf(${dir}/${doc} "${text}")
endforeach()
# The pages as plain text: no bold or underline by overstriking, no escape
# sequences.
foreach(page IN LISTS PAGES)
  execute_process(COMMAND ${XD_GROFF} -man -Tascii -P-cbou ${SOURCE_DIR}/man/${page}.1
    OUTPUT_VARIABLE text ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "groff failed on man/${page}.1: ${errors}")
  endif()
  xd_write_crlf(${dir}/${page}.txt "${text}")
endforeach()

execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${NAME}.zip --format=zip ${NAME}
  WORKING_DIRECTORY ${OUT_DIR} COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE_RECURSE ${dir})
message(STATUS "Packed ${OUT_DIR}/${NAME}.zip")
