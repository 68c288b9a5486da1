// Fuzz target: a CCI, its header, index and blocks.
//
// The input is the file; its first four bytes are taken to be "CCIM" (they
// are written so whatever the input holds), so that every input is read as
// a CCI. The file lives in a memfd; see source_fuzz.h for what is done with
// it and what must hold.
#include "source_fuzz.h"

namespace {

int fileFd = -1;
std::string filePath;  // /proc/self/fd/N of the memfd

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fileFd = ::memfd_create("xdunpack-fuzz-cci", 0);
  if (fileFd < 0) xdfuzz::Die("cannot create", "memfd");
  filePath = "/proc/self/fd/" + std::to_string(fileFd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string file(reinterpret_cast<const char*>(data), size);
  file.replace(0, std::min<size_t>(4, file.size()), std::string("CCIM", std::min<size_t>(4, file.size())));
  if (::ftruncate(fileFd, 0) != 0) xdfuzz::Die("cannot size", filePath);
  xdfuzz::WriteAll(fileFd, reinterpret_cast<const uint8_t*>(file.data()), file.size(), filePath);
  xdfuzz::Exercise(filePath, nullptr);
  return 0;
}
