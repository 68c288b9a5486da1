// Copies out of a compressed container with the decoding on a second
// thread, ahead of the writing (ahead.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "blocks.h"
#include "source/source.h"

namespace xd {

// What SourceCopyAside does for a copy of more than one step of decoding,
// with the next steps decoded while this one is written: the same bytes,
// the same result.
CopyResult CopyDecodingAhead(BlockSource& source, uint64_t offset, HostHandle out, uint64_t count,
                             std::string& buffer, bool paceWriteback, CopyTick tick, void* tickContext,
                             uint64_t* failedSector);

}  // namespace xd
