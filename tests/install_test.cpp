// The installed tools and library: `cmake --install` (what `make install
// PREFIX=P` runs) into a scratch prefix, then the binaries, the manual pages
// and the library that landed there are used as a person would use them: the
// example program built against the library through CMake's find_package and
// through pkg-config. Then the Debian packages, made by CPack, unpacked and
// used the same way.
#include <algorithm>
#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "test_util.h"

namespace {

using xdtest::ScratchDir;

using xdtest::RunCommand;

bool OnPath(const std::string& tool) {
  return RunCommand({"sh", "-c", "command -v " + tool + " >/dev/null"}).status == 0;
}

const std::string kSample = std::string(XD_BINARY_DIR) + "/sample.xiso";

std::string Quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void WriteText(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

// The project's version, "MAJOR.MINOR.PATCH", as numbers.
struct Version {
  int major = 0, minor = 0, patch = 0;
};
Version ProjectVersion() {
  Version v;
  std::sscanf(XD_PROJECT_VERSION, "%d.%d.%d", &v.major, &v.minor, &v.patch);
  return v;
}
std::string MajorMinor() {
  const Version v = ProjectVersion();
  return std::to_string(v.major) + "." + std::to_string(v.minor);
}

// What examples/list prints for the bundled sample below its two heading
// lines, one line per entry, from the tree the sample is made from; sorted,
// as the image holds them in its own order.
std::vector<std::string> SampleListing() {
  std::vector<std::string> lines;
  for (const auto& [path, contents] : xdtest::Tree(std::string(XD_SOURCE_DIR) + "/examples/sample")) {
    char size[32];
    if (path.back() == '/')
      std::snprintf(size, sizeof size, "%12s", "-");
    else
      std::snprintf(size, sizeof size, "%12zu", contents.size());
    lines.push_back(std::string(size) + "  " + path);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Runs a build of examples/list on the sample and checks what it prints.
void ExpectListsTheSample(const std::string& xdlist) {
  const xdtest::RunResult run = RunCommand({xdlist, kSample});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  std::vector<std::string> lines = Lines(run.out);
  ASSERT_GE(lines.size(), 2u) << run.out;
  EXPECT_EQ(lines[0].rfind(kSample + ": bare image, plain file", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("title: ", 0), 0u) << lines[1];
  lines.erase(lines.begin(), lines.begin() + 2);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, SampleListing()) << run.out;
}

// Configures and builds the CMake project in src against the packages
// below prefix, with this build's compiler and sanitizer flags.
xdtest::RunResult BuildWithCMake(const std::string& src, const std::string& build,
                                 const std::string& prefix) {
  xdtest::RunResult r = RunCommand({XD_CMAKE_COMMAND, "-S", src, "-B", build,
                                    "-DCMAKE_PREFIX_PATH=" + prefix,
                                    "-DCMAKE_CXX_COMPILER=" XD_CXX_COMPILER,
                                    "-DCMAKE_CXX_FLAGS=" XD_EXAMPLE_CXX_FLAGS});
  if (r.status != 0) return r;
  return RunCommand({XD_CMAKE_COMMAND, "--build", build});
}

// One installation shared by the tests of this file.
class Installed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prefix_ = new ScratchDir();
    install_ = new xdtest::RunResult(
        RunCommand({XD_CMAKE_COMMAND, "--install", XD_BINARY_DIR, "--prefix", prefix_->path()}));
  }
  static void TearDownTestSuite() {
    delete install_;
    delete prefix_;
  }
  void SetUp() override {
    ASSERT_EQ(install_->status, 0) << install_->out << install_->err;
  }

  static std::string Bin() { return *prefix_ / (std::string(XD_BINDIR) + "/xdunpack"); }
  static std::string Page() { return *prefix_ / (std::string(XD_MANDIR) + "/man1/xdunpack.1"); }

  static ScratchDir* prefix_;
  static xdtest::RunResult* install_;
};

ScratchDir* Installed::prefix_ = nullptr;
xdtest::RunResult* Installed::install_ = nullptr;

TEST_F(Installed, PlacesTheToolAndThePage) {
  EXPECT_EQ(::access(Bin().c_str(), X_OK), 0) << Bin();
  std::string page;
  ASSERT_TRUE(xdtest::ReadFile(Page(), page)) << Page();
  EXPECT_EQ(page, xdtest::FileContents(std::string(XD_SOURCE_DIR) + "/man/xdunpack.1"));
}

TEST_F(Installed, ToolRunsFromThePrefix) {
  const xdtest::RunResult version = RunCommand({Bin(), "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.out.rfind("xdunpack ", 0) == 0) << version.out;

  // The bundled sample, extracted by the installed copy, is the tree it was made from.
  ScratchDir work;
  const xdtest::RunResult run = RunCommand({Bin(), std::string(XD_BINARY_DIR) + "/sample.xiso", "out"}, work.path());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Extracting out/default.xbe\n"), std::string::npos) << run.out;
  EXPECT_TRUE(run.out.size() >= 22 && run.out.compare(run.out.size() - 22, 22, "\nExtraction complete.\n") == 0)
      << run.out;
  EXPECT_EQ(xdtest::Tree(work / "out"), xdtest::Tree(std::string(XD_SOURCE_DIR) + "/examples/sample"));
}

// The page names the version the tool reports, and every long option its
// help text offers.
TEST_F(Installed, PageMatchesTheTool) {
  const std::string page = xdtest::FileContents(Page());
  const std::string version = RunCommand({Bin(), "--version"}).out;  // "xdunpack X.Y.Z\n"
  ASSERT_GT(version.size(), 10u);
  const std::string number = version.substr(9, version.find('\n') - 9);
  EXPECT_NE(page.find("\"xdunpack " + number + "\""), std::string::npos) << "the .TH line lacks " << number;

  const std::string help = RunCommand({Bin(), "--help"}).out;
  std::set<std::string> options;
  const std::regex longOption("--([a-z][a-z-]*)");
  for (std::sregex_iterator it(help.begin(), help.end(), longOption), end; it != end; ++it)
    options.insert((*it)[1]);
  EXPECT_GE(options.size(), 10u) << help;
  for (const std::string& name : options) {
    std::string escaped;  // as man(7) source writes it: every '-' as "\-"
    for (char c : name) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(page.find("\\-\\-" + escaped), std::string::npos) << "--" << name << " is not in the page";
  }
}

// Rendered with every warning on, the page draws none.
TEST_F(Installed, PageRendersWithoutWarnings) {
  xdtest::RunResult r;
  if (OnPath("groff")) {
    r = RunCommand({"groff", "-man", "-Tutf8", "-ww", "-z", Page()});
  } else if (OnPath("man")) {
    r = RunCommand({"man", "--warnings=w", "-l", Page()});
  } else {
    GTEST_SKIP() << "neither groff nor man is installed";
  }
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}


// ---- the library --------------------------------------------------------------------

// The headers, both libraries (the shared one under its SONAME's links), the
// CMake package and xdimage.pc.
TEST_F(Installed, PlacesTheLibrary) {
  const std::string include = *prefix_ / XD_INCLUDEDIR "/xdimage/";
  const std::string lib = *prefix_ / XD_LIBDIR "/";
  EXPECT_EQ(xdtest::FileContents(include + "xdimage.h"),
            xdtest::FileContents(std::string(XD_SOURCE_DIR) + "/include/xdimage/xdimage.h"));
  EXPECT_NE(xdtest::FileContents(include + "version.h").find("\"" XD_PROJECT_VERSION "\""),
            std::string::npos);
  const std::string real = "libxdimage.so." XD_PROJECT_VERSION;
  const std::string soname = "libxdimage.so." + std::to_string(ProjectVersion().major);
  EXPECT_EQ(::access((lib + "libxdimage.a").c_str(), R_OK), 0);
  EXPECT_EQ(::access((lib + real).c_str(), R_OK), 0) << lib + real;
  char target[256] = {};
  EXPECT_GT(::readlink((lib + "libxdimage.so").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), soname);
  std::fill(std::begin(target), std::end(target), '\0');
  EXPECT_GT(::readlink((lib + soname).c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), real);
  for (const char* file : {"cmake/xdimage/xdimage-config.cmake", "cmake/xdimage/xdimage-config-version.cmake",
                           "cmake/xdimage/xdimage-targets.cmake", "pkgconfig/xdimage.pc",
                           "pkgconfig/xdimage-static.pc"})
    EXPECT_EQ(::access((lib + file).c_str(), R_OK), 0) << file;
}

// examples/list as it stands, through find_package: xdimage::xdimage, the
// shared library.
TEST_F(Installed, ExampleBuildsWithFindPackage) {
  ScratchDir work;
  const xdtest::RunResult build =
      BuildWithCMake(std::string(XD_SOURCE_DIR) + "/examples/list", work / "build", prefix_->path());
  ASSERT_EQ(build.status, 0) << build.out << build.err;
  ExpectListsTheSample(work / "build/xdlist");
  const xdtest::RunResult needed = RunCommand({"readelf", "-d", work / "build/xdlist"});
  if (needed.status == 0) {
    EXPECT_NE(needed.out.find("[libxdimage.so." + std::to_string(ProjectVersion().major) + "]"),
              std::string::npos) << needed.out;
  }
}

// The same program on xdimage::xdimage_static needs no libxdimage.so.
TEST_F(Installed, ExampleBuildsOnTheStaticLibrary) {
  ScratchDir work;
  WriteText(work / "CMakeLists.txt",
            "cmake_minimum_required(VERSION 3.16)\n"
            "project(xdlist_static LANGUAGES CXX)\n"
            "find_package(xdimage " + MajorMinor() + " CONFIG REQUIRED)\n"
            "add_executable(xdlist " XD_SOURCE_DIR "/examples/list/list.cpp)\n"
            "target_link_libraries(xdlist PRIVATE xdimage::xdimage_static)\n");
  const xdtest::RunResult build = BuildWithCMake(work.path(), work / "build", prefix_->path());
  ASSERT_EQ(build.status, 0) << build.out << build.err;
  ExpectListsTheSample(work / "build/xdlist");
  const xdtest::RunResult needed = RunCommand({"readelf", "-d", work / "build/xdlist"});
  if (needed.status == 0) {
    EXPECT_EQ(needed.out.find("libxdimage"), std::string::npos) << needed.out;
  }
}

// examples/list/list.cpp compiled by hand into dir/xdlist with what
// pkg-config gives for module, from the installed lib/pkgconfig.
xdtest::RunResult BuildWithPkgConfig(const std::string& dir, const std::string& lib, const std::string& module,
                                     const std::string& extra) {
  return RunCommand({"sh", "-c",
                     "PKG_CONFIG_PATH=" + Quoted(lib + "/pkgconfig") + " && export PKG_CONFIG_PATH && " +
                         Quoted(XD_CXX_COMPILER) + " " XD_EXAMPLE_CXX_FLAGS " -o xdlist " +
                         Quoted(XD_SOURCE_DIR "/examples/list/list.cpp") + " $(pkg-config --cflags --libs " +
                         module + ") " + extra},
                    dir);
}

// examples/list/list.cpp compiled by hand with what pkg-config gives, the
// shared library found through an rpath.
TEST_F(Installed, ExampleBuildsWithPkgConfig) {
  if (!OnPath("pkg-config")) GTEST_SKIP() << "pkg-config is not installed";
  ScratchDir work;
  const std::string lib = *prefix_ / XD_LIBDIR;
  const xdtest::RunResult build = BuildWithPkgConfig(work.path(), lib, "xdimage", "-Wl,-rpath," + Quoted(lib));
  ASSERT_EQ(build.status, 0) << build.out << build.err;
  ExpectListsTheSample(work / "xdlist");

  const xdtest::RunResult modversion = RunCommand(
      {"env", "PKG_CONFIG_PATH=" + lib + "/pkgconfig", "pkg-config", "--modversion", "xdimage"});
  EXPECT_EQ(modversion.out, XD_PROJECT_VERSION "\n");
}

// The same through xdimage-static.pc: the static library, no libxdimage.so.
TEST_F(Installed, ExampleBuildsWithPkgConfigStatic) {
  if (!OnPath("pkg-config")) GTEST_SKIP() << "pkg-config is not installed";
  ScratchDir work;
  const std::string lib = *prefix_ / XD_LIBDIR;
  const xdtest::RunResult build = BuildWithPkgConfig(work.path(), lib, "xdimage-static", "");
  ASSERT_EQ(build.status, 0) << build.out << build.err;
  ExpectListsTheSample(work / "xdlist");
  const xdtest::RunResult needed = RunCommand({"readelf", "-d", work / "xdlist"});
  if (needed.status == 0) {
    EXPECT_EQ(needed.out.find("libxdimage"), std::string::npos) << needed.out;
  }
}

// The package's version file: while the version is 0.x a program takes any
// release of the same MAJOR.MINOR and no other.
TEST_F(Installed, PackageTakesTheSameMinorVersionOnly) {
  const Version v = ProjectVersion();
  const std::string mm = MajorMinor();
  struct Case {
    std::string asked;
    bool found;
  };
  std::vector<Case> cases = {
      {mm, true},
      {XD_PROJECT_VERSION, true},
      {std::to_string(v.major) + "." + std::to_string(v.minor + 1), false},
      {std::to_string(v.major + 1) + ".0", false},
  };
  if (v.minor > 0) cases.push_back({std::to_string(v.major) + "." + std::to_string(v.minor - 1), false});
  if (v.patch > 0) cases.push_back({mm + "." + std::to_string(v.patch + 1), false});

  ScratchDir work;
  std::string project =
      "cmake_minimum_required(VERSION 3.16)\n"
      "project(versions LANGUAGES CXX)\n";
  for (const Case& c : cases)
    project += "unset(xdimage_FOUND)\n"
               "find_package(xdimage " + c.asked + " CONFIG QUIET)\n"
               "message(STATUS \"asked " + c.asked + ": ${xdimage_FOUND}\")\n";
  WriteText(work / "CMakeLists.txt", project);
  const xdtest::RunResult r = RunCommand(
      {XD_CMAKE_COMMAND, "-S", work.path(), "-B", work / "build", "-DCMAKE_PREFIX_PATH=" + prefix_->path()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const Case& c : cases)
    EXPECT_NE(r.out.find("asked " + c.asked + ": " + (c.found ? "1" : "0") + "\n"), std::string::npos)
        << c.asked << "\n" << r.out;
}

// ---- the Debian packages ------------------------------------------------------------

// The name of the one file in dir that starts with prefix and ends in .deb.
std::string FindDeb(const std::string& dir, const std::string& prefix) {
  std::string found;
  for (const auto& [name, contents] : xdtest::Tree(dir))
    if (name.rfind(prefix, 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".deb") == 0) {
      EXPECT_EQ(found, "") << "two packages start with " << prefix;
      found = dir + "/" + name;
    }
  return found;
}

// The paths a package holds ("./usr/bin/xdunpack", a link as "PATH -> TARGET"),
// each checked to belong to root.
std::set<std::string> PackageFiles(const std::string& deb) {
  const xdtest::RunResult list = RunCommand({"dpkg-deb", "-c", deb});
  EXPECT_EQ(list.status, 0) << list.err;
  std::set<std::string> files;
  for (const std::string& line : Lines(list.out)) {
    std::istringstream in(line);
    std::string mode, owner, size, date, time, path;
    in >> mode >> owner >> size >> date >> time;
    std::getline(in, path);
    path.erase(0, path.find_first_not_of(' '));
    EXPECT_EQ(owner, "root/root") << line;
    if (mode[0] != 'd') files.insert(path);
  }
  return files;
}

std::string Field(const std::string& deb, const std::string& name) {
  return RunCommand({"dpkg-deb", "-f", deb, name}).out;
}

const std::string kLibPackage = "libxdimage" + std::to_string(ProjectVersion().major);

// make deb's packages, from this build: what each holds and needs, and the
// tools and the library used from the files unpacked.
TEST(Packages, HoldWhatTheyShouldAndWork) {
  for (const char* tool : {"dpkg-deb", "dpkg-shlibdeps", "gzip"})
    if (!OnPath(tool)) GTEST_SKIP() << tool << " is not installed";
  ScratchDir work;
  const xdtest::RunResult cpack = RunCommand(
      {XD_CPACK_COMMAND, "-G", "DEB", "-B", work / "debs", "--config", XD_BINARY_DIR "/CPackConfig.cmake"},
      XD_BINARY_DIR);
  ASSERT_EQ(cpack.status, 0) << cpack.out << cpack.err;
  const std::string lib = FindDeb(work / "debs", kLibPackage + "_" XD_PROJECT_VERSION "-");
  const std::string dev = FindDeb(work / "debs", "libxdimage-dev_" XD_PROJECT_VERSION "-");
  const std::string tools = FindDeb(work / "debs", "xdimage-tools_" XD_PROJECT_VERSION "-");
  ASSERT_NE(lib, "");
  ASSERT_NE(dev, "");
  ASSERT_NE(tools, "");
  const std::string revision = Field(lib, "Version");  // "0.4.0-2\n"

  std::vector<std::string> toolNames = {"xdunpack", "xdpack"};
  if (XD_HAVE_XDMOUNT) toolNames.push_back("xdmount");
  const std::set<std::string> toolFiles = PackageFiles(tools);
  for (const std::string& name : toolNames) {
    EXPECT_TRUE(toolFiles.count("./usr/bin/" + name)) << name;
    EXPECT_TRUE(toolFiles.count("./usr/share/man/man1/" + name + ".1.gz")) << name;
  }
  // The shared library alone in its package, the link to it for the linker
  // with the rest in -dev.
  const std::string libdir = "./usr/" XD_LIBDIR "/";
  const std::string real = "libxdimage.so." XD_PROJECT_VERSION;
  const std::string soname = "libxdimage.so." + std::to_string(ProjectVersion().major);
  const std::set<std::string> libFiles = PackageFiles(lib), devFiles = PackageFiles(dev);
  for (const std::string& file : {libdir + real, libdir + soname + " -> " + real})
    EXPECT_TRUE(libFiles.count(file)) << file;
  for (const std::string& file :
       {std::string("./usr/" XD_INCLUDEDIR "/xdimage/xdimage.h"), std::string("./usr/" XD_INCLUDEDIR "/xdimage/version.h"),
        libdir + "libxdimage.a", libdir + "libxdimage.so -> " + soname,
        libdir + "cmake/xdimage/xdimage-config.cmake", libdir + "pkgconfig/xdimage.pc",
        libdir + "pkgconfig/xdimage-static.pc"})
    EXPECT_TRUE(devFiles.count(file)) << file;
  for (const std::set<std::string>* files : {&devFiles, &toolFiles})
    for (const std::string& file : *files)
      EXPECT_EQ(file.substr(0, file.find(" -> ")).find("libxdimage.so."), std::string::npos) << file;
  for (const auto& [files, package] : {std::pair(&libFiles, kLibPackage), std::pair(&devFiles, std::string("libxdimage-dev")),
                                       std::pair(&toolFiles, std::string("xdimage-tools"))}) {
    EXPECT_TRUE(files->count("./usr/share/doc/" + package + "/copyright")) << package;
    EXPECT_TRUE(files->count("./usr/share/doc/" + package + "/changelog.Debian.gz")) << package;
  }

  // What they need: the libraries the binaries link, by their packages'
  // names; -dev the shared library of the same version. The tools link
  // libxdimage statically.
  const std::string libDepends = Field(lib, "Depends"), toolDepends = Field(tools, "Depends"),
                    devDepends = Field(dev, "Depends");
  for (const char* needed : {"libc6", "libstdc++6", "liblz4-1", "libssl3"}) {
    EXPECT_NE(toolDepends.find(needed), std::string::npos) << toolDepends;
    EXPECT_NE(libDepends.find(needed), std::string::npos) << libDepends;
  }
  if (XD_HAVE_XDMOUNT) {
    EXPECT_NE(toolDepends.find("libfuse3-3"), std::string::npos) << toolDepends;
  }
  EXPECT_EQ(toolDepends.find("libxdimage"), std::string::npos) << toolDepends;
  for (const std::string& needed : {kLibPackage + " (= " + revision.substr(0, revision.size() - 1) + ")",
                                   std::string("liblz4-dev"), std::string("libssl-dev")})
    EXPECT_NE(devDepends.find(needed), std::string::npos) << devDepends;
  // ldconfig through dpkg's trigger, and a shlibs file for what links the library.
  EXPECT_NE(RunCommand({"dpkg-deb", "-I", lib, "triggers"}).out.find("activate-noawait ldconfig"),
            std::string::npos);
  EXPECT_NE(RunCommand({"dpkg-deb", "-I", lib, "shlibs"})
                .out.find("libxdimage " + soname.substr(14) + " " + kLibPackage + " (>= " +
                          revision.substr(0, revision.size() - 1) + ")"),
            std::string::npos);

  // Unpacked, the tools run and list the sample.
  const std::string root = work / "root";
  for (const std::string& deb : {lib, dev, tools}) {
    const xdtest::RunResult x = RunCommand({"dpkg-deb", "-x", deb, root});
    ASSERT_EQ(x.status, 0) << x.err;
  }
  const xdtest::RunResult version = RunCommand({root + "/usr/bin/xdunpack", "--version"});
  EXPECT_EQ(version.out, "xdunpack " XD_PROJECT_VERSION "\n") << version.err;
  const xdtest::RunResult list = RunCommand({root + "/usr/bin/xdunpack", "--list", kSample});
  EXPECT_EQ(list.status, 0) << list.err;
  std::vector<std::string> listed = Lines(list.out), expected;
  for (const auto& [path, contents] : xdtest::Tree(std::string(XD_SOURCE_DIR) + "/examples/sample"))
    expected.push_back(path);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, expected) << list.out;
  for (const std::string& package : {kLibPackage, std::string("libxdimage-dev"), std::string("xdimage-tools")}) {
    const xdtest::RunResult changelog =
        RunCommand({"gzip", "-dc", root + "/usr/share/doc/" + package + "/changelog.Debian.gz"});
    EXPECT_EQ(changelog.out, xdtest::FileContents(XD_SOURCE_DIR "/cmake/changelog")) << package;
  }

  // The unpacked library builds the example.
  const xdtest::RunResult build =
      BuildWithCMake(std::string(XD_SOURCE_DIR) + "/examples/list", work / "build", root + "/usr");
  ASSERT_EQ(build.status, 0) << build.out << build.err;
  ExpectListsTheSample(work / "build/xdlist");

  // And lintian, when there is one, finds no error and no warning in any.
  if (OnPath("lintian")) {
    std::vector<std::string> lintian = {"lintian", lib, dev, tools};
    // A build configured for another prefix than /usr has lib/ where make
    // deb's has Debian's multiarch directory; lintian asks the latter of
    // pkg-config files.
    if (std::string(XD_LIBDIR).find('/') == std::string::npos)
      lintian.push_back("--suppress-tags=pkg-config-unavailable-for-cross-compilation");
    const xdtest::RunResult lint = RunCommand(lintian);
    for (const std::string& line : Lines(lint.out)) {
      EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
      EXPECT_NE(line.rfind("W: ", 0), 0u) << line;
    }
  }
}

}  // namespace
