// make_seeds OUT_DIR: writes the fuzz seed corpora.
//
//   OUT_DIR/walk/NAME    an image from its volume descriptor (byte 65,536) on,
//                        as fuzz_walk takes it
//   OUT_DIR/table/NAME-N each directory table of those images, on its own,
//                        as fuzz_table takes it
//   OUT_DIR/cci/NAME     CCI files, as fuzz_cci takes them
//   OUT_DIR/cso/NAME     CSO files, as fuzz_cso takes them
//   OUT_DIR/parts/NAME   sets of parts, as fuzz_parts takes them
//
// The images come from the project's image writer, plus a few made by hand
// for what a writer never produces (loops, shared tables, data past the end).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "container_writer.h"
#include "image_writer.h"

namespace {

using xdimg::Dir;
using xdimg::EmptyStyle;
using xdimg::File;
using xdimg::GenFile;
using xdimg::Node;

constexpr uint64_t kSector = xdimg::kSectorSize;

std::string outDir;
std::set<std::string> tablesWritten;

[[noreturn]] void Fail(const std::string& msg) {
  std::fprintf(stderr, "make_seeds: %s\n", msg.c_str());
  std::exit(1);
}

void Save(const std::string& path, const std::string& bytes) {
  if (!xdimg::WriteFile(path, bytes)) Fail("cannot write " + path);
}

uint32_t U32(const std::string& img, uint64_t off) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(img[off + i]);
  return v;
}

std::string Table(const std::string& img, uint64_t sector, uint64_t size) {
  const uint64_t off = sector * kSector;
  if (sector == 0 || size == 0 || off >= img.size()) return {};
  return img.substr(off, size);
}

// Saves the image (from the descriptor on) and every table of it not saved yet.
void SaveSeeds(const std::string& name, const std::string& img,
               const std::vector<xdimg::EntryPlacement>& placements) {
  if (img.size() <= xdimg::kDescriptorOffset) Fail(name + ": image too short");
  const std::string walk = img.substr(xdimg::kDescriptorOffset);
  if (walk.size() > 65536) Fail(name + ": seed larger than fuzz_walk's -max_len");
  Save(outDir + "/walk/" + name, walk);

  std::vector<std::string> tables;
  tables.push_back(Table(img, U32(img, xdimg::kDescriptorOffset + 20),
                         U32(img, xdimg::kDescriptorOffset + 24)));
  for (const auto& p : placements)
    if ((static_cast<uint8_t>(img[p.entryOffset + 12]) & xdimg::kAttrDirectory) != 0)
      tables.push_back(Table(img, p.sector, p.size));
  int n = 0;
  for (const std::string& t : tables) {
    if (t.empty() || !tablesWritten.insert(t).second) continue;
    Save(outDir + "/table/" + name + "-" + std::to_string(n++), t);
  }
}

std::string Written(const std::vector<Node>& root, xdimg::WriteOptions opt,
                    std::vector<xdimg::EntryPlacement>& placements) {
  char tmpl[] = "/tmp/make_seeds-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  if (fd < 0) Fail("cannot create a temporary file");
  ::close(fd);
  placements.clear();
  opt.placements = &placements;
  std::string err;
  if (!xdimg::WriteImage(tmpl, root, opt, &err)) Fail(err);
  std::ifstream in(tmpl, std::ios::binary);
  std::string img((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::unlink(tmpl);
  return img;
}

void FromWriter(const std::string& name, const std::vector<Node>& root,
                xdimg::WriteOptions opt = {}) {
  std::vector<xdimg::EntryPlacement> placements;
  SaveSeeds(name, Written(root, opt, placements), placements);
}

// A directory of 60 entries over several sectors, with names of a length
// that puts some entry's left child at a 4-byte unit whose low byte is 0xFF,
// so that the entry itself starts with 0xFF, like padding.
void WideDirectory() {
  for (int order = 0; order < 2; ++order) {
    bool found = false;
    for (size_t len = 8; len <= 200 && !found; ++len) {
      std::vector<Node> many;
      for (int i = 0; i < 60; ++i) {
        std::string n = "entry" + std::to_string(100 + i);
        n.resize(len, 'x');
        // A few files with a byte of data; the rest are empty (no data sector).
        many.push_back(i % 20 == 0 ? File(n, std::string(1, static_cast<char>('a' + i % 26)))
                                   : File(n, ""));
      }
      many.push_back(Dir("sub", {File("inner.txt", "inner\n")}));
      xdimg::WriteOptions opt;
      opt.order = order == 0 ? xdimg::Order::PreOrder : xdimg::Order::LevelOrder;
      std::vector<xdimg::EntryPlacement> placements;
      const std::string img = Written({Dir("wide", many), File("after", "x")}, opt, placements);
      bool padLike = false;
      for (const auto& p : placements) padLike |= p.left != 0 && (p.left & 0xFF) == 0xFF;
      if (!padLike) continue;
      SaveSeeds(order == 0 ? "wide-preorder" : "wide-levelorder", img, placements);
      found = true;
    }
    if (!found) Fail("no name length gives an entry that starts with 0xFF");
  }
}

// Hand-made: a root table whose entries are chained through their right
// links, each one 4-aligned, the rest of the sector padding.
struct HandEntry {
  uint32_t sector, size;
  uint8_t attr;
  std::string name;
};

void PutTable(std::string& img, uint64_t sector, const std::vector<HandEntry>& entries) {
  const uint64_t base = sector * kSector;
  xdimg::Fill(img, base, kSector, 0xFF);
  uint64_t off = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const uint64_t length = (14 + entries[i].name.size() + 3) / 4 * 4;
    const uint16_t right = i + 1 < entries.size() ? static_cast<uint16_t>((off + length) / 4) : 0;
    xdimg::PutDirEnt(img, base + off, 0, right, entries[i].sector, entries[i].size,
                     entries[i].attr, entries[i].name);
    off += length;
  }
}

void HandMade() {
  const uint8_t dir = xdimg::kAttrDirectory, file = xdimg::kAttrFile;
  // Loops, shared tables, unreachable tables and data cut by the image's end.
  {
    std::string img;
    xdimg::PutVolumeDescriptor(img, 33, 2048);
    PutTable(img, 33, {{33, 2048, dir, "self"},
                       {34, 2048, dir, "shared1"},
                       {34, 2048, dir, "shared2"},
                       {35, 2048, dir, "padonly1"},
                       {35, 2048, dir, "padonly2"},
                       {0x7FFFFFFF, 2048, dir, "far"},
                       {36, 100000, file, "cut.bin"},
                       {0xFFFFFFFF, 16, file, "nowhere.bin"}});
    PutTable(img, 34, {{33, 2048, dir, "up"}, {36, 5, file, "five.txt"}});
    xdimg::Fill(img, 35 * kSector, kSector, 0xFF);
    xdimg::Fill(img, 36 * kSector, 700, 'D');
    SaveSeeds("hand-loops", img, {});
  }
  // A table whose size is not a whole sector, and whose last entry runs past it.
  {
    std::string img;
    xdimg::PutVolumeDescriptor(img, 33, 40);
    PutTable(img, 33, {{34, 3, file, "a.txt"}, {34, 3, file, "bbbbbbbbbbbb.txt"}});
    xdimg::Fill(img, 34 * kSector, 3, 'z');
    SaveSeeds("hand-short-table", img, {});
  }
  // Tables whose lengths overlap: each sector holds a directory whose table
  // is the next sector, claiming every sector to the end.
  {
    std::string img;
    xdimg::PutVolumeDescriptor(img, 33, 6 * kSector);
    for (uint32_t s = 33; s < 38; ++s)
      PutTable(img, s, {{s + 1, (38 - s) * static_cast<uint32_t>(kSector), dir, "d"},
                        {39, 4, file, "f"}});
    PutTable(img, 38, {{39, 4, file, "leaf"}});
    xdimg::Fill(img, 39 * kSector, 4, 'L');
    SaveSeeds("hand-overlap", img, {});
  }
  // A root of one file, the image ending right after its name.
  {
    std::string img;
    xdimg::PutVolumeDescriptor(img, 33, 2048);
    xdimg::PutDirEnt(img, 33 * kSector, 0, 0, 32, 2048, file, "descriptor.bin");
    SaveSeeds("hand-cut-table", img, {});
  }
}

// ---- containers ---------------------------------------------------------------

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string TempPath(const std::string& name) {
  static std::string dir;
  if (dir.empty()) {
    char tmpl[] = "/tmp/make_seeds-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) Fail("cannot create a temporary directory");
    dir = tmpl;
  }
  return dir + "/" + name;
}

// The parts of a set written from NAME.1.EXT on, their files removed.
std::vector<std::string> TakeParts(const std::string& first) {
  std::vector<std::string> parts;
  for (uint64_t k = 1;; ++k) {
    const std::string path = xdcont::PartPath(first, k);
    if (::access(path.c_str(), F_OK) != 0) break;
    parts.push_back(Slurp(path));
    ::unlink(path.c_str());
  }
  return parts;
}

// A fuzz_parts input: kind, count and the lengths of all parts but the last.
void SaveParts(const std::string& name, int kind, const std::vector<std::string>& parts, int left = 0) {
  std::string seed(1, static_cast<char>(kind | (parts.size() - 1) << 2 | (left != 0 ? 0x20 : 0)));
  if (left != 0) seed += static_cast<char>(left - 2);
  for (size_t k = 0; k + 1 < parts.size(); ++k) {
    if (parts[k].size() > 0xFFFF) Fail(name + ": a part too long for a seed");
    seed += static_cast<char>(parts[k].size() & 0xFF);
    seed += static_cast<char>(parts[k].size() >> 8);
  }
  for (const std::string& p : parts) seed += p;
  if (seed.size() > 65536) Fail(name + ": seed larger than fuzz_parts's -max_len");
  Save(outDir + "/parts/" + name, seed);
}

void ContainerSeeds() {
  using xdcont::Codec;
  // Four sectors of what sectors hold: zeros, text, runs, noise.
  const std::string tiny = TempPath("tiny.bin");
  Save(tiny, std::string(kSector, '\0') + std::string(kSector / 2, 't') + "text and more text" +
                 std::string(kSector / 2 - 18, ' ') + std::string(700, 'a') + std::string(1348, 'b') +
                 xdimg::GeneratedString(3, 0, kSector));
  // A small filesystem, with zero sectors behind it.
  const std::string small = TempPath("small.iso");
  if (!xdimg::WriteImage(small, {File("a.txt", "hello"), Dir("d", {File("b.txt", "bee")})}))
    Fail("cannot write " + small);
  if (::truncate(small.c_str(), static_cast<off_t>(Slurp(small).size() + 2 * kSector)) != 0)
    Fail("cannot size " + small);
  auto all = [](Codec c) { return [c](uint64_t, const std::string&) { return c; }; };
  struct Seed {
    std::string name, image;
    xdcont::Options opt;
  };
  std::vector<Seed> seeds;
  for (const auto& [name, codec] : std::vector<std::pair<std::string, Codec>>{
           {"stored", Codec::Stored}, {"literal", Codec::Literal}, {"runs", Codec::Runs}, {"library", Codec::Library}}) {
    xdcont::Options opt;
    opt.codec = all(codec);
    seeds.push_back({"tiny-" + name, tiny, opt});
  }
  seeds.push_back({"tiny-mixed", tiny, {}});
  {
    xdcont::Options opt;
    opt.codec = all(Codec::Library);
    seeds.push_back({"small-library", small, opt});
  }
  for (Seed& s : seeds) {
    const std::string cci = TempPath("seed.cci");
    if (!xdcont::WriteCci(s.image, cci, s.opt)) Fail("cannot write " + cci);
    Save(outDir + "/cci/" + s.name, Slurp(cci));
    for (int f = 0; f < 2; ++f) {
      xdcont::Options opt = s.opt;
      opt.framing = f == 0 ? xdcont::Framing::LengthWord : xdcont::Framing::Bare;
      opt.csoShift = f == 0 ? 2 : 0;
      const std::string cso = TempPath("seed.cso");
      if (!xdcont::WriteCso(s.image, cso, opt)) Fail("cannot write " + cso);
      Save(outDir + "/cso/" + s.name + (f == 0 ? "-length" : "-bare"), Slurp(cso));
    }
  }
  // Faults: a padding count over 3, a block one byte short, a block in neither framing.
  {
    xdcont::Options opt;
    opt.replace[1] = xdcont::CciBlock(xdcont::RunsLz4(std::string(kSector, 't')), 5);
    opt.replace[2] = xdcont::CciBlock(xdcont::LiteralLz4(std::string(kSector - 1, 'x')));
    const std::string cci = TempPath("fault.cci");
    if (!xdcont::WriteCci(tiny, cci, opt)) Fail("cannot write " + cci);
    Save(outDir + "/cci/tiny-faults", Slurp(cci));
    opt.replace.clear();
    opt.replace[2] = xdcont::RawBlock{"garbage!", true};
    const std::string cso = TempPath("fault.cso");
    if (!xdcont::WriteCso(tiny, cso, opt)) Fail("cannot write " + cso);
    Save(outDir + "/cso/tiny-faults", Slurp(cso));
  }

  // Sets of parts: a plain set cut anywhere, with a part left out; CCI sets
  // of complete CCIs; CSO streams cut inside the header, the index and a block.
  {
    const std::string plain = xdimg::GeneratedString(4, 0, 5000);
    SaveParts("plain-3", 0, {plain.substr(0, 1), plain.substr(1, 2999), plain.substr(3000)});
    SaveParts("plain-gap", 0, {plain.substr(0, 100), plain.substr(100, 100), plain.substr(200, 100), plain.substr(300)}, 3);
  }
  for (const auto& [name, image] : std::vector<std::pair<std::string, std::string>>{{"tiny", tiny}, {"small", small}}) {
    xdcont::Options opt;
    opt.codec = all(Codec::Library);
    opt.cuts = {1, 3};
    const std::string cci = TempPath("seed.1.cci");
    if (!xdcont::WriteCci(image, cci, opt)) Fail("cannot write " + cci);
    SaveParts(name + "-cci", 1, TakeParts(cci));
    opt.cuts = {10, 100, 130};
    const std::string cso = TempPath("seed.1.cso");
    if (!xdcont::WriteCso(image, cso, opt)) Fail("cannot write " + cso);
    SaveParts(name + "-cso", 2, TakeParts(cso));
  }
  ::unlink(tiny.c_str());
  ::unlink(small.c_str());
  for (const char* n : {"seed.cci", "seed.cso", "fault.cci", "fault.cso"}) ::unlink(TempPath(n).c_str());
  ::rmdir(TempPath("").c_str());
}

void ClearDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) Fail("cannot create " + dir);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) Fail("cannot list " + dir);
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d))
    if (e->d_type == DT_REG) names.push_back(dir + "/" + e->d_name);
  ::closedir(d);
  for (const auto& n : names) ::unlink(n.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argc > 0 ? argv[0] : "make_seeds");
    return 1;
  }
  outDir = argv[1];
  if (::mkdir(outDir.c_str(), 0755) != 0 && errno != EEXIST) Fail("cannot create " + outDir);
  ClearDir(outDir + "/walk");
  ClearDir(outDir + "/table");
  ClearDir(outDir + "/cci");
  ClearDir(outDir + "/cso");
  ClearDir(outDir + "/parts");

  FromWriter("nested", {File("readme.txt", "hello\n"),
                        Dir("data", {GenFile("a.bin", 3000, 7),
                                     Dir("deep", {Dir("deeper", {File("leaf.txt", "leaf")})})}),
                        File("zero", "")});
  FromWriter("empty-dirs", {Dir("zero", {}, EmptyStyle::ZeroSector),
                            Dir("pad", {}, EmptyStyle::PaddingTable),
                            Dir("outer", {Dir("inner", {}, EmptyStyle::PaddingTable),
                                          Dir("inner0", {}, EmptyStyle::ZeroSector)}),
                            File("after.txt", "x")});
  {
    xdimg::WriteOptions opt;
    opt.rootEmptyStyle = EmptyStyle::PaddingTable;
    FromWriter("empty-root-padding", {}, opt);
    opt.rootEmptyStyle = EmptyStyle::ZeroSector;
    FromWriter("empty-root-zero", {}, opt);
  }
  FromWriter("names", {File("..", "dots"),
                       File("a\\b.txt", "backslash"),
                       File("dir\\..\\up.txt", "up"),
                       File("/abs.txt", "abs"),
                       File(std::string("nul\0tail", 8), "nul"),
                       File(std::string(255, 'L'), "long"),
                       Dir("..", {File("x", "x")}),
                       Dir("sl\\ash", {File("in", "in")})});
  {
    xdimg::WriteOptions opt;
    opt.order = xdimg::Order::LevelOrder;
    opt.dataStartSector = 40;
    FromWriter("levelorder-gap", {Dir("A", {File("1", "one"), Dir("B", {File("2", "two")})}),
                                  Dir("C", {File("3", "three")}),
                                  File("D", "four")},
               opt);
  }
  WideDirectory();
  HandMade();
  ContainerSeeds();
  return 0;
}
