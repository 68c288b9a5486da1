// Fuzz target: the XBE header and certificate parser behind --info's title.
//
// The input is the start of a default.xbe, parsed as all of the file and as
// the first bytes of a larger one. The parser must stay inside the bytes it
// is given, and a title it reads must hold what the certificate says: a
// name of valid UTF-8 of at most 40 characters.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "json.h"
#include "xbe.h"

namespace {

#define CHECK(cond)                                                             \
  do {                                                                          \
    if (!(cond)) {                                                              \
      std::fprintf(stderr, "fuzz_xbe: check failed at line %d: %s\n", __LINE__, \
                   #cond);                                                      \
      std::abort();                                                             \
    }                                                                           \
  } while (0)

void Judge(const xd::TitleResult& r, const uint8_t* data, size_t size) {
  CHECK(r.ok == r.reason.empty());
  if (!r.ok) return;
  CHECK(size >= xd::kXbeHeaderMinimum);
  CHECK(xd::ValidUtf8(r.title.name));
  size_t characters = 0;
  for (char c : r.title.name) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  CHECK(characters <= xd::kCertTitleNameUnits);
  const uint32_t cert = xd::GetU32(data + xd::kXbeCertificateField) - xd::kXbeBase;
  CHECK(xd::GetU32(data + cert + xd::kCertTitleId) == r.title.id);
  CHECK(xd::GetU32(data + cert + xd::kCertVersion) == r.title.version);
  CHECK(!xd::TitleIdText(r.title.id).empty());
  CHECK(!xd::RegionsText(r.title.regions).empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes: a read past them is caught.
  std::vector<uint8_t> bytes(data, data + size);
  const uint8_t* p = bytes.empty() ? nullptr : bytes.data();
  Judge(xd::ParseXbe(p, size, size), p, size);
  // The same bytes as the first of a file larger than they are.
  const xd::TitleResult larger = xd::ParseXbe(p, size, uint64_t{size} + 0x10000);
  Judge(larger, p, size);
  return 0;
}
