// xdlist: what an image is, its title, and every entry with its size.
// Built against the installed library (see CMakeLists.txt beside it):
//   xdlist IMAGE
#include <cstdio>

#include <xdimage/xdimage.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: xdlist IMAGE\n");
    return 2;
  }
  xdimage::Image image;
  const xdimage::Status opened = image.Open(argv[1]);
  if (!opened.ok()) {
    std::fprintf(stderr, "xdlist: %s\n", opened.message.c_str());
    return 1;
  }
  const xdimage::ImageInfo info = image.Info();
  std::printf("%s: %s, %s in %zu part(s)\n", argv[1], info.kind.c_str(), info.container.c_str(),
              info.parts);
  if (info.title.known)
    std::printf("title: %s (%s)\n", info.title.name.c_str(), info.title.idText.c_str());
  else
    std::printf("title: unknown (%s)\n", info.title.reason.c_str());
  int status = 0;
  xdimage::WalkStep step;
  while (image.Next(step)) {
    if (step.problem) {
      std::printf("! %s\n", step.message.c_str());
      status = 1;
    } else if (step.entry.directory) {
      std::printf("%12s  %s/\n", "-", step.entry.path.c_str());
    } else {
      std::printf("%12llu  %s\n", static_cast<unsigned long long>(step.entry.size),
                  step.entry.path.c_str());
    }
  }
  return status;
}
