// Writes the bundled sample's default.xbe (see sample_xbe.h) to the path
// given: `cmake --build build --target sample-xbe` writes it into
// examples/sample.
#include <cstdio>

#include "sample_xbe.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: xdsamplexbe OUT\n");
    return 2;
  }
  const std::string bytes = xdsample::SampleXbe();
  std::FILE* f = std::fopen(argv[1], "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
