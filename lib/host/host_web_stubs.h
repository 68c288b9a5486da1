// The browser build (emscripten) runs host_posix.cpp on the worker's own
// file systems, which have no in-kernel copy and no writeback control:
// host_web_stubs.cpp supplies those calls, each failing with ENOSYS, so that
// copies go through a buffer as on any system without them.
#pragma once

#include <sys/types.h>

extern "C" ssize_t sendfile(int out, int in, off_t* offset, size_t count);
