#include "output.h"

#include <cerrno>
#include <cstring>

namespace xd {

bool MakeDirChain(const std::string& path) {
  std::string work;
  if (!HostObtain(work, path.size() + 1, 50)) {
    HostPrint("ERROR 50: could not allocate memory\n");
    HostExit(1);
  }
  std::string prefix;
  if (!HostObtain(prefix, path.size() + 1, 57)) {
    HostPrint("ERROR 57: could not allocate memory\n");
    HostExit(1);
  }
  if (path.empty()) return false;
  work = path;
  if (work.back() != '/') {
    const size_t slash = work.rfind('/');
    work.resize(slash == std::string::npos ? 0 : slash + 1);
  }
  if (work.empty()) return true;  // a bare file name: its directory is the current one

  // The usual case: only the last directory is missing, or none is.
  int err = HostMakeDir(work.c_str());
  if (err == 0) return true;
  if (err == EEXIST) return HostIsDir(work.c_str());
  if (err != ENOENT) return false;

  // A parent is missing too: create the chain from the left. Doubled
  // separators yield no empty component; an absolute path keeps its root.
  if (work.front() == '/') prefix.push_back('/');
  size_t start = 0;
  while (start < work.size()) {
    size_t slash = work.find('/', start);
    if (slash == std::string::npos) slash = work.size();
    if (slash > start) {
      prefix.append(work, start, slash - start);
      err = HostMakeDir(prefix.c_str());
      prefix += '/';
    }
    start = slash + 1;
  }
  return err == 0 || (err == EEXIST && HostIsDir(work.c_str()));
}

CopyResult CopyBytes(RunState& run, uint64_t offset, int target, uint64_t count) {
  return HostCopy(run.image.fd.Get(), offset, target, count, run.copyBuffer);
}

bool ExtDirEnt(RunState& run, DirEnt ent, const std::string& dirPath) {
  std::string outPath;
  if (!HostObtain(outPath, dirPath.size() + ent.name.size() + 1, 119)) {
    HostPrint("ERROR 119: Could not allocate memory ExtDirEnt\n");
    HostExit(1);
  }
  outPath = dirPath;
  outPath += ent.name;

  // Open first: the directories are asked for only when the open finds one missing.
  Fd out;
  CreateResult created = HostCreateFile(outPath.c_str(), run.image.id, out);
  if (created == CreateResult::Missing) {
    MakeDirChain(outPath);
    created = HostCreateFile(outPath.c_str(), run.image.id, out);
  }
  if (created == CreateResult::IsImage) {
    HostPrint("Refusing to overwrite the image itself with %s\n", outPath.c_str());
    return false;
  }
  if (created != CreateResult::Ok) {
    HostPrint("ERROR 139: Could not create %s\n", outPath.c_str());
    return false;
  }
  HostPrint("Extracting %s\n", outPath.c_str());

  // Only bytes the image holds are written: data that runs past its end is
  // cut there.
  const uint64_t offset = uint64_t{ent.sector} * kSectorSize;
  const uint64_t size = run.image.size;
  const uint64_t held = offset >= size ? 0 : (size - offset < ent.size ? size - offset : ent.size);
  const CopyResult copy = CopyBytes(run, offset, out.Get(), held);
  const int syncError = HostSync(out.Get());
  const int closeError = out.Reset();

  if (copy.readError != 0) {
    HostPrint("ERROR reading the image for %s: %s\n", outPath.c_str(), std::strerror(copy.readError));
    return false;
  }
  const int writeError = copy.writeError ? copy.writeError : syncError ? syncError : closeError;
  if (writeError != 0) {
    HostPrint("ERROR writing %s: %s\n", outPath.c_str(), std::strerror(writeError));
    return false;
  }
  if (copy.copied < ent.size) {
    HostPrint("Data of %s is cut short by the end of the image: %llu of %lu bytes extracted\n",
              outPath.c_str(), static_cast<unsigned long long>(copy.copied),
              static_cast<unsigned long>(ent.size));
    return false;
  }
  return true;
}

}  // namespace xd
