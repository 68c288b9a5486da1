# Configure errors for what is missing, in the words scripts/install-deps
# uses, with the Debian package that provides it:
#   xd_need(VAR "liblz4 (headers)" liblz4-dev)
# stops when VAR is false (or NOTFOUND).
function(xd_need var words package)
  if(NOT ${var})
    message(FATAL_ERROR "needs: ${words} — on Debian: apt-get install ${package}")
  endif()
endfunction()
