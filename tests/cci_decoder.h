// A CCI decoder for the tests, written from the layout xdpack promises and
// sharing no code with lib/source/, so that the two check each other. It is
// strict: it takes only a file laid out exactly as xdpack writes one, and
// names the first rule a file breaks.
//
//   0   "CCIM"           16  u64 index offset      28  u8 1 (version)
//   4   u32 32 (header)  24  u32 2048 (block size)  29  u8 2 (index shift)
//   8   u64 bytes of the sectors held               30  u16 0
//   32  the blocks, one a sector, each on a 4-byte boundary: a sector stored
//       as it is (2,048 bytes, index bit 31 clear), or a padding count (0-3),
//       an LZ4 block of less than 2,040 bytes that decodes to exactly 2,048,
//       and that many zero bytes (bit 31 set)
//   then the index: sectors + 1 u32 entries, (position >> 2) | bit 31, the
//       last the index's own offset; the file ends right after it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace xdcci {

struct Decoded {
  std::string sectors;                  // the sectors the file holds, decoded
  uint64_t stored = 0, compressed = 0;  // blocks of each kind
};

// Decodes the bytes of one CCI file. With level (1-12), also checks that
// every stored sector is one LZ4 HC at that level does not bring below
// 2,040 bytes. False with *why naming the offset and the rule broken.
bool DecodeCci(const std::string& file, Decoded& out, std::string* why, int level = 0);

// The same for the file at path.
bool DecodeCciFile(const std::string& path, Decoded& out, std::string* why, int level = 0);

// Decodes each file of a split set in turn and joins their sectors.
bool DecodeCciSet(const std::vector<std::string>& paths, std::string& sectors, std::string* why,
                  int level = 0);

}  // namespace xdcci
