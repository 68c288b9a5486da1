// xdmkcontainer KIND IMAGE OUT: the tests' own containers of an image, for
// the browser tests. KIND: cso (a CSO), split (plain parts NAME.1.EXT, ...
// cut every 64 KiB + 2048 bytes, so that files cross parts), dump (the image
// at byte 0x18300000 of a sparse file, as an XGD1 full-disc dump).
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "container_writer.h"

namespace {

bool Dump(const std::string& image, const std::string& out, std::string* err) {
  std::ifstream in(image, std::ios::binary);
  std::ofstream o(out, std::ios::binary | std::ios::trunc);
  if (!in || !o) return *err = "cannot open " + image + " or " + out, false;
  o.seekp(0x18300000);
  o << in.rdbuf();
  return o.good() ? true : (*err = "writing " + out + " failed", false);
}

bool Split(const std::string& image, const std::string& out, std::string* err) {
  std::ifstream in(image, std::ios::binary | std::ios::ate);
  const uint64_t size = static_cast<uint64_t>(in.tellg());
  std::vector<uint64_t> cuts;
  for (uint64_t at = 65536 + 2048; at < size; at += 65536 + 2048) cuts.push_back(at);
  return xdcont::WriteSplit(image, out, cuts, err);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: xdmkcontainer cso|split|dump IMAGE OUT\n");
    return 2;
  }
  const std::string kind = argv[1];
  std::string err;
  bool ok = false;
  if (kind == "cso") ok = xdcont::WriteCso(argv[2], argv[3], xdcont::Options(), nullptr, &err);
  else if (kind == "split") ok = Split(argv[2], argv[3], &err);
  else if (kind == "dump") ok = Dump(argv[2], argv[3], &err);
  else err = "unknown kind " + kind;
  if (!ok) std::fprintf(stderr, "xdmkcontainer: %s\n", err.c_str());
  return ok ? 0 : 1;
}
