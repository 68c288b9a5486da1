// Copies out of a compressed container with the decoding on a second
// thread, ahead of the writing (ahead.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "xdimage/source.h"

namespace xd {

// True when a copy of count bytes of the source is worth decoding ahead: a
// CCI or CSO, and more than one step of decoding.
bool DecodesAhead(const Source& source, uint64_t count);

// What SourceCopy does, with the next steps decoded while this one is
// written: the same bytes, the same result.
CopyResult CopyDecodingAhead(Source& source, uint64_t offset, HostHandle out, uint64_t count,
                             std::string& buffer, bool paceWriteback, CopyTick tick, void* tickContext);

}  // namespace xd
