// xdmkimage SRC_DIR IMAGE: builds an Xbox DVD filesystem image from a directory
// tree. Used to make the bundled sample image and benchmark inputs.
#include <cstdio>
#include <string>

#include "image_writer.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SRC_DIR IMAGE\n", argc > 0 ? argv[0] : "xdmkimage");
    return 1;
  }
  std::string err;
  std::vector<xdimg::Node> tree = xdimg::TreeFromDir(argv[1], &err);
  if (!err.empty()) {
    std::fprintf(stderr, "xdmkimage: %s\n", err.c_str());
    return 1;
  }
  if (!xdimg::WriteImage(argv[2], tree, {}, &err)) {
    std::fprintf(stderr, "xdmkimage: %s\n", err.c_str());
    return 1;
  }
  return 0;
}
