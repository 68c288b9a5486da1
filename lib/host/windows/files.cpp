// The host layer on Windows, files: images read, trees written and read,
// temporary files, flushing.
#include <atomic>

#include "win32.h"

namespace xd {

using namespace win;

namespace {
// Files this process created and closed without flushing them: --sync=end
// flushes them at the end (see HostSyncFilesystem).
std::unordered_map<HostHandle, std::wstring> openUnflushed;
std::vector<std::wstring> closedUnflushed;
int syncFault = 0;
}  // namespace

int Fd::Reset() {
  if (h_ == kNoHandle) return 0;
  if (auto it = openUnflushed.find(h_); it != openUnflushed.end()) {
    closedUnflushed.push_back(std::move(it->second));
    openUnflushed.erase(it);
  }
  const BOOL ok = ::CloseHandle(HandleOf(h_));
  h_ = kNoHandle;
  return ok ? 0 : static_cast<int>(::GetLastError());
}

std::string HostErrorText(int err) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(err), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string s = n > 0 && text != nullptr ? Narrow(text, n) : std::string();
  if (text != nullptr) ::LocalFree(text);
  // System messages end with ".\r\n"; the tool's lines end where it says.
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.'))
    s.pop_back();
  if (s.empty()) s = "error " + std::to_string(err);
  return s;
}

// ---- reading -------------------------------------------------------------------

namespace {
void IdOf(const BY_HANDLE_FILE_INFORMATION& info, HostFileId& id) {
  id.dev = info.dwVolumeSerialNumber;
  id.ino = uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
}
}  // namespace

int HostOpenImage(const std::string& path, Fd& out, uint64_t& size, HostFileId& id,
                  size_t rootLength) {
  // Others may go on using the image, even delete or rename it: sharing is
  // not restricted. Tables are small and file data is read front to back.
  HANDLE h = ::CreateFileW(HostPath(path, rootLength).c_str(), GENERIC_READ, kShareAll, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return static_cast<int>(::GetLastError());
  Fd owned(FromHandle(h));
  LARGE_INTEGER end;
  if (!::GetFileSizeEx(h, &end)) {
    // A drive read as a whole (\\.\D:) has a length, not a file size.
    GET_LENGTH_INFORMATION length;
    DWORD got = 0;
    if (!::DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, &got,
                           nullptr))
      return static_cast<int>(::GetLastError());
    end = length.Length;
  }
  size = static_cast<uint64_t>(end.QuadPart);
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileInformationByHandle(h, &info)) IdOf(info, id);
  out = std::move(owned);
  return 0;
}

namespace {
// One ReadFile or WriteFile moves at most 1 GiB here, at the offset an
// OVERLAPPED names (the handle's own position is never used).
DWORD Chunk(size_t left) { return static_cast<DWORD>(left < (size_t{1} << 30) ? left : size_t{1} << 30); }
OVERLAPPED OverlappedAt(uint64_t at) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(at);
  ov.OffsetHigh = static_cast<DWORD>(at >> 32);
  return ov;
}
}  // namespace

int64_t HostReadAt(HostHandle h, void* buf, size_t n, uint64_t offset, int* err) {
  size_t done = 0;
  while (done < n) {
    const DWORD want = Chunk(n - done);
    OVERLAPPED ov = OverlappedAt(offset + done);
    DWORD got = 0;
    if (!::ReadFile(HandleOf(h), static_cast<char*>(buf) + done, want, &got, &ov)) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_HANDLE_EOF) break;
      if (err != nullptr) *err = static_cast<int>(e);
      return -1;
    }
    if (got == 0) break;
    done += got;
  }
  return static_cast<int64_t>(done);
}

// The cache manager's read-ahead on a handle opened for sequential scans does
// what a hint would.
void HostPrefetch(HostHandle, uint64_t, uint64_t) {}

// ---- output files and directories ----------------------------------------------

namespace {

// Marks the open file for deletion: with POSIX semantics its name goes at
// once, where the system offers them (Windows 10 1809 and later, NTFS);
// elsewhere when the handle is closed.
bool DeleteThrough(HANDLE h) {
  struct {
    DWORD Flags;
  } posixDelete = {0x1 /* DELETE */ | 0x2 /* POSIX_SEMANTICS */ | 0x10 /* IGNORE_READONLY_ATTRIBUTE */};
  // FileDispositionInfoEx: not named by headers that target older systems.
  const auto dispositionEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
  if (::SetFileInformationByHandle(h, dispositionEx, &posixDelete, sizeof posixDelete))
    return true;
  FILE_DISPOSITION_INFO plain{};
  plain.DeleteFile = TRUE;
  return ::SetFileInformationByHandle(h, FileDispositionInfo, &plain, sizeof plain) != 0;
}

std::wstring FinalPath(HANDLE h) {
  std::wstring p(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(h, p.data(), static_cast<DWORD>(p.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return {};
    if (n < p.size()) {
      p.resize(n);
      return p;
    }
    p.resize(n);
  }
}

// True when the open file h is the entry named by the last component of path
// in path's directory, and not something a link there led to. Windows shows
// its own links as reparse points, but Linux symbolic links seen through
// wine are opened as their targets: deleting one of those would delete the
// target. The file's own final path must be its directory's plus its name.
bool OpenedAsItself(HANDLE h, const std::wstring& path) {
  const size_t cut = path.rfind(L'\\');
  if (cut == std::wstring::npos) return false;
  std::wstring parentPath = path.substr(0, cut);
  if (parentPath.size() > 0 && parentPath.back() == L':') parentPath += L'\\';  // a drive's root
  OwnedHandle parent(::CreateFileW(parentPath.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!parent.Valid()) return false;
  std::wstring expected = FinalPath(parent.h);
  const std::wstring actual = FinalPath(h);
  if (expected.empty() || actual.empty()) return false;
  if (expected.back() != L'\\') expected += L'\\';
  expected.append(path, cut + 1, std::wstring::npos);
  return ::CompareStringOrdinal(actual.data(), static_cast<int>(actual.size()), expected.data(),
                                static_cast<int>(expected.size()), TRUE) == CSTR_EQUAL;
}

HANDLE CreateNew(const std::wstring& path) {
  return ::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

CreateResult Created(HANDLE h, std::wstring path, Fd& out) {
  out = Fd(FromHandle(h));
  openUnflushed[out.Get()] = std::move(path);
  return CreateResult::Ok;
}

}  // namespace

CreateResult HostCreateFile(const std::string& path, size_t rootLength,
                            const std::vector<HostFileId>& image, Fd& out) {
  std::wstring w = HostPath(path, rootLength);
  if (w.size() > kLongestPath) return CreateResult::Failed;
  // Most output files are new: one call creates them.
  HANDLE h = CreateNew(w);
  if (h != INVALID_HANDLE_VALUE) return Created(h, std::move(w), out);
  const DWORD err = ::GetLastError();
  if (err == ERROR_PATH_NOT_FOUND || err == ERROR_FILE_NOT_FOUND) return CreateResult::Missing;
  if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS && err != ERROR_ACCESS_DENIED)
    return CreateResult::Failed;

  // Something is there already. Nothing is ever written into it: it may be
  // the image being read, or a hard link whose other names lie outside the
  // extraction root. It is opened as itself, never through a symbolic link
  // or junction, to be looked at; a regular file is replaced by a new one,
  // anything else (a directory, a reparse point, a device) is left alone.
  const DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;
  bool mayDelete = true;
  HANDLE found = ::CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES | DELETE, kShareAll, nullptr,
                               OPEN_EXISTING, flags, nullptr);
  if (found == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED) {
    // Still worth a look: it may be the image, on a medium that cannot delete.
    mayDelete = false;
    found = ::CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, flags,
                          nullptr);
  }
  OwnedHandle there(found);
  if (!there.Valid()) {
    const DWORD e = ::GetLastError();
    return e == ERROR_PATH_NOT_FOUND || e == ERROR_FILE_NOT_FOUND ? CreateResult::Missing
                                                                  : CreateResult::Failed;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(there.h, &info)) return CreateResult::Failed;
  HostFileId id;
  IdOf(info, id);
  for (const HostFileId& part : image)
    if ((part.dev != 0 || part.ino != 0) && id.dev == part.dev && id.ino == part.ino)
      return CreateResult::IsImage;
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      ::GetFileType(there.h) != FILE_TYPE_DISK || !mayDelete || !OpenedAsItself(there.h, w))
    return CreateResult::Failed;
  if (!DeleteThrough(there.h)) return CreateResult::Failed;
  ::CloseHandle(there.h);
  there.h = INVALID_HANDLE_VALUE;
  h = CreateNew(w);
  if (h == INVALID_HANDLE_VALUE) return CreateResult::Failed;
  return Created(h, std::move(w), out);
}

MakeDirResult HostMakeDir(const std::string& path, size_t rootLength) {
  const std::wstring w = HostPath(path, rootLength);
  if (w.size() > kLongestPath) return MakeDirResult::Failed;
  if (::CreateDirectoryW(w.c_str(), nullptr)) return MakeDirResult::Ok;
  switch (::GetLastError()) {
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return MakeDirResult::Exists;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_FILE_NOT_FOUND:
      return MakeDirResult::Missing;
    case ERROR_ACCESS_DENIED: {
      // What a drive's root answers.
      const DWORD attr = ::GetFileAttributesW(w.c_str());
      return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY) != 0
                 ? MakeDirResult::Exists
                 : MakeDirResult::Failed;
    }
    default:
      return MakeDirResult::Failed;
  }
}

bool HostIsDir(const std::string& path, size_t rootLength) {
  const std::wstring w = HostPath(path, rootLength);
  if (w.size() > kLongestPath) return false;
  const DWORD attr = ::GetFileAttributesW(w.c_str());
  return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

void HostStartWriteback(HostHandle) {}

int HostSync(HostHandle h) {
  if (syncFault != 0) return syncFault;
  if (!::FlushFileBuffers(HandleOf(h))) return static_cast<int>(::GetLastError());
  openUnflushed.erase(h);
  return 0;
}

// Flushing a whole volume takes administrator rights on Windows, which an
// extraction should not need. Instead the files this process created and
// closed without flushing (the run's files, with --sync=end) are opened again
// and flushed one by one: by the end most of their data has been written by
// the system already, and each flush commits the rest with the metadata.
// A file that has gone since is passed over.
int HostSyncFilesystem(const std::string&, size_t) {
  if (syncFault != 0) return syncFault;
  int first = 0;
  for (const std::wstring& path : closedUnflushed) {
    OwnedHandle h(::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    DWORD err = 0;
    if (!h.Valid()) {
      err = ::GetLastError();
      if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) err = 0;
    } else if (!::FlushFileBuffers(h.h)) {
      err = ::GetLastError();
    }
    if (first == 0) first = static_cast<int>(err);
  }
  closedUnflushed.clear();
  closedUnflushed.shrink_to_fit();
  return first;
}

void HostSetSyncFault(int err) { syncFault = err; }

// Windows has no call that copies between two handles at an offset, nor one
// that starts writeback of a range: the copy goes through the buffer, and
// paceWriteback has nothing to ask for.
CopyResult HostCopy(HostHandle in, uint64_t offset, HostHandle out, uint64_t count,
                    std::string& buffer, bool, CopyTick tick, void* tickContext) {
  return HostCopyBuffered(in, offset, out, count, buffer, tick, tickContext);
}

int HostWrite(HostHandle h, const void* data, size_t n) {
  size_t written = 0;
  while (written < n) {
    const DWORD want = Chunk(n - written);
    DWORD put = 0;
    if (!::WriteFile(HandleOf(h), static_cast<const char*>(data) + written, want, &put, nullptr))
      return static_cast<int>(::GetLastError());
    if (put == 0) return ERROR_WRITE_FAULT;
    written += put;
  }
  return 0;
}

// Windows has no copy from a mapping into a file: plain memory.
HostStaging::HostStaging(size_t size) : data_(new uint8_t[size]), size_(size) {}
HostStaging::~HostStaging() { delete[] data_; }
int HostStaging::WriteOut(HostHandle out, size_t at, size_t n) { return HostWrite(out, data_ + at, n); }

// ---- files an image is written to ---------------------------------------------------

namespace {

int CreateUnique(const std::string& prefix, Fd& out, std::string* path, bool track) {
  static std::atomic<unsigned> counter{0};
  const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  DWORD err = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint64_t seed = ::GetTickCount64() * 1000003u ^ uint64_t{::GetCurrentProcessId()} << 20 ^ ++counter;
    std::string name = prefix;
    for (int i = 0; i < 6; ++i, seed /= 36) name += digits[seed % 36];
    if (track) HostTrackTemp(name);
    HANDLE h = ::CreateFileW(TypedPath(name).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      out = Fd(FromHandle(h));
      if (path != nullptr) *path = name;
      return 0;
    }
    err = ::GetLastError();
    if (track) HostUntrackTemp(name);
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) break;
  }
  return static_cast<int>(err);
}

}  // namespace

int HostCreateTemp(const std::string& prefix, Fd& out, std::string* path) {
  return CreateUnique(prefix, out, path, false);
}

int HostCreateTrackedTemp(const std::string& prefix, Fd& out, std::string* path) {
  return CreateUnique(prefix, out, path, true);
}

int HostRename(const std::string& from, const std::string& to) {
  return ::MoveFileExW(TypedPath(from).c_str(), TypedPath(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             ? 0
             : static_cast<int>(::GetLastError());
}

int HostRemove(const std::string& path) {
  return ::DeleteFileW(TypedPath(path).c_str()) ? 0 : static_cast<int>(::GetLastError());
}

int HostSetSize(HostHandle h, uint64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  return ::SetFileInformationByHandle(HandleOf(h), FileEndOfFileInfo, &end, sizeof end)
             ? 0
             : static_cast<int>(::GetLastError());
}

int HostWriteAt(HostHandle h, const void* data, size_t n, uint64_t offset) {
  size_t done = 0;
  while (done < n) {
    const DWORD want = Chunk(n - done);
    OVERLAPPED ov = OverlappedAt(offset + done);
    DWORD put = 0;
    if (!::WriteFile(HandleOf(h), static_cast<const char*>(data) + done, want, &put, &ov))
      return static_cast<int>(::GetLastError());
    if (put == 0) return ERROR_WRITE_FAULT;
    done += put;
  }
  return 0;
}

// ---- reading a tree on disk ---------------------------------------------------------
//
// A path below the tree's root is the root as typed (rootLength bytes) and
// the names HostListDir gave, in Windows-1252 as an image holds them.

namespace {
HostKind KindOfAttributes(DWORD attr) {
  if ((attr & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return HostKind::Link;
  if ((attr & FILE_ATTRIBUTE_DIRECTORY) != 0) return HostKind::Directory;
  if ((attr & FILE_ATTRIBUTE_DEVICE) != 0) return HostKind::Other;
  return HostKind::File;
}
}  // namespace

int HostListDir(const std::string& path, std::vector<HostDirEntry>& out, size_t rootLength) {
  out.clear();
  std::wstring pattern = HostPath(path, rootLength);
  if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    return err == ERROR_FILE_NOT_FOUND ? 0 : static_cast<int>(err);  // a drive's empty root
  }
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    HostDirEntry entry;
    entry.nameHeld = ToCp1252(name, entry.name);
    if (!entry.nameHeld) entry.name = Narrow(name);
    entry.kind = KindOfAttributes(data.dwFileAttributes);
    entry.size = uint64_t{data.nFileSizeHigh} << 32 | data.nFileSizeLow;
    out.push_back(std::move(entry));
  } while (::FindNextFileW(find, &data));
  const DWORD err = ::GetLastError();
  ::FindClose(find);
  return err == ERROR_NO_MORE_FILES ? 0 : static_cast<int>(err);
}

std::string HostTypedName(const HostDirEntry& entry) {
  if (!entry.nameHeld) return entry.name;  // already UTF-8
  std::wstring w;
  for (char c : entry.name) w.push_back(Cp1252(static_cast<unsigned char>(c)));
  return Narrow(w);
}

HostKind HostKindAt(const std::string& path, size_t rootLength) {
  const std::wstring w = HostPath(path, rootLength);
  if (w.size() > kLongestPath) return HostKind::Missing;
  const DWORD attr = ::GetFileAttributesW(w.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES) return HostKind::Missing;
  return KindOfAttributes(attr);
}

HostKind HostKindOf(const std::string& path, uint64_t* size) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(TypedPath(path).c_str(), GetFileExInfoStandard, &data))
    return HostKind::Missing;
  if (size != nullptr) *size = uint64_t{data.nFileSizeHigh} << 32 | data.nFileSizeLow;
  return KindOfAttributes(data.dwFileAttributes);
}

int HostOpenRead(const std::string& path, Fd& out, HostFileId* id, size_t rootLength) {
  HANDLE h = ::CreateFileW(HostPath(path, rootLength).c_str(), GENERIC_READ, kShareAll, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return static_cast<int>(::GetLastError());
  out = Fd(FromHandle(h));
  if (id != nullptr) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(h, &info)) return static_cast<int>(::GetLastError());
    IdOf(info, *id);
  }
  return 0;
}

}  // namespace xd
