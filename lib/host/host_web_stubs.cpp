// See host_web_stubs.h: the calls emscripten's C library declares but does
// not have, each saying ENOSYS.
#include "host_web_stubs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

extern "C" {

ssize_t sendfile(int, int, off_t*, size_t) {
  errno = ENOSYS;
  return -1;
}

ssize_t copy_file_range(int, off_t*, int, off_t*, size_t, unsigned) {
  errno = ENOSYS;
  return -1;
}

int sync_file_range(int, off_t, off_t, unsigned) {
  errno = ENOSYS;
  return -1;
}

}  // extern "C"
