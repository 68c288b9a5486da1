// The host layer on Windows: Win32 wide-character calls only, so that names
// do not depend on the machine's ANSI code page.
//
// Paths. What the user typed (the first rootLength bytes of a path, and every
// path that carries no rootLength) is UTF-8, as HostMain hands the arguments
// out; it is turned into UTF-16, unpaired surrogates included (WTF-8). The
// image's name bytes that follow are mapped through Windows-1252, so that an
// image gives the same names on every machine: bytes below 0x80 are ASCII,
// the others the characters of that code page, and its five undefined bytes
// (0x81, 0x8D, 0x8F, 0x90, 0x9D) the control characters of the same number.
// Every path then goes through GetFullPathNameW and gets the \\?\ prefix
// (\\?\UNC\ for \\server\share), which lifts the 260-character limit and
// stops Windows from reading a name as a device or trimming it; a path the
// user gave as \\?\... or \\.\... is used as it is.
//
// Console. Sent to a file or a pipe, standard output carries the tool's bytes
// as they are, in binary mode: lines end with "\n" alone, and names carry the
// image's bytes, exactly as on Linux apart from the separator. On a console
// window the text is shown through WriteConsoleW instead: valid UTF-8 (what the
// user typed) as such, and any other byte as its Windows-1252 character (the
// image's names), so that a person reads the names the files got.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winioctl.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <unordered_map>

#include "xdimage/host.h"

namespace xd {

namespace {

HANDLE HandleOf(HostHandle h) { return reinterpret_cast<HANDLE>(h); }
HostHandle FromHandle(HANDLE h) { return reinterpret_cast<HostHandle>(h); }

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Closes a handle that never leaves this file.
struct OwnedHandle {
  HANDLE h = INVALID_HANDLE_VALUE;
  explicit OwnedHandle(HANDLE handle) : h(handle) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
  bool Valid() const { return h != INVALID_HANDLE_VALUE; }
};

// ---- text: UTF-8 (WTF-8), UTF-16 and Windows-1252 --------------------------------

// The characters of Windows-1252 bytes 0x80-0x9F; 0xA0-0xFF are U+00A0-U+00FF.
constexpr wchar_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

wchar_t Cp1252(unsigned char b) {
  return b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : static_cast<wchar_t>(b);
}

// The way back: a name's Windows-1252 bytes, the bytes an image holds for it.
// False when it has a character that code page lacks.
bool ToCp1252(const std::wstring& w, std::string& out) {
  out.clear();
  for (const wchar_t c : w) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    size_t k = 0;
    while (k < 32 && kCp1252High[k] != c) ++k;
    if (k == 32) return false;
    out.push_back(static_cast<char>(0x80 + k));
  }
  return true;
}

// The length of the UTF-8 (or WTF-8: surrogates allowed) sequence at s[i] and
// its code point, or 0 when the bytes there are no such sequence.
size_t DecodeUtf8(const char* s, size_t n, size_t i, uint32_t& cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  size_t len;
  uint32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if (c >= 0xC2 && c < 0xE0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c < 0xF0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c < 0xF5) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (n - i < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b(k) & 0x3F);
  }
  return cp >= min && cp <= 0x10FFFF ? len : 0;
}

void AppendCodePoint(std::wstring& w, uint32_t cp) {
  if (cp < 0x10000) {
    w.push_back(static_cast<wchar_t>(cp));
  } else {
    cp -= 0x10000;
    w.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
    w.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// UTF-8 to UTF-16; a byte that starts no valid sequence stands for its
// Windows-1252 character, so that no input is lost or refused.
void AppendUtf8(std::wstring& w, const char* s, size_t n) {
  for (size_t i = 0; i < n;) {
    uint32_t cp;
    const size_t len = DecodeUtf8(s, n, i, cp);
    if (len == 0) {
      w.push_back(Cp1252(static_cast<unsigned char>(s[i])));
      ++i;
      continue;
    }
    AppendCodePoint(w, cp);
    i += len;
  }
}

// UTF-16 to UTF-8; an unpaired surrogate is written as its own three bytes
// (WTF-8), so that every argument and name survives the trip.
std::string Narrow(const wchar_t* w, size_t n) {
  std::string s;
  s.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t cp = static_cast<uint16_t>(w[i]);
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < n) {
      const uint32_t low = static_cast<uint16_t>(w[i + 1]);
      if (low >= 0xDC00 && low < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | cp >> 6));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | cp >> 12));
      s.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | cp >> 18));
      s.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return s;
}

std::string Narrow(const std::wstring& w) { return Narrow(w.data(), w.size()); }

// ---- paths ----------------------------------------------------------------------

bool StartsWith(const std::wstring& s, const wchar_t* prefix) {
  return s.compare(0, std::wcslen(prefix), prefix) == 0;
}

// The longest path Windows takes, in UTF-16 units, \\?\ prefix included.
// Longer paths are refused here, before any call: a directory chain of
// thousands of levels fails at once instead of once per level.
constexpr size_t kLongestPath = 32767;

// The path Win32 calls get: see the top of this file.
std::wstring HostPath(const std::string& path, size_t rootLength) {
  const size_t typed = rootLength < path.size() ? rootLength : path.size();
  std::wstring w;
  w.reserve(path.size() + 8);
  AppendUtf8(w, path.data(), typed);
  // Separators that follow one another in the image's names are one: names
  // that begin with '\' would otherwise turn a root of "\" into \\server.
  for (size_t i = typed; i < path.size(); ++i) {
    if (IsSep(path[i]) && !w.empty() && (w.back() == L'\\' || w.back() == L'/')) continue;
    w.push_back(Cp1252(static_cast<unsigned char>(path[i])));
  }
  if (w.empty() || w.size() > kLongestPath || StartsWith(w, L"\\\\?\\")) return w;

  std::wstring full(w.size() + MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFullPathNameW(w.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) return w;  // the call that uses it reports the error
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.resize(n);  // n counts the terminating zero when the buffer was short
  }
  if (StartsWith(full, L"\\\\.\\") || StartsWith(full, L"\\\\?\\")) return full;
  if (StartsWith(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// Paths that carry no rootLength are typed by the user as a whole.
std::wstring TypedPath(const std::string& path) { return HostPath(path, path.size()); }

// ---- names Windows cannot hold -----------------------------------------------------

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualsIgnoringCase(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Upper(a[i]) != b[i]) return false;
  return true;
}

// CON, PRN, AUX, NUL, COM0-9, LPT0-9 (and COM/LPT with a superscript digit,
// bytes 0xB9, 0xB2, 0xB3 in Windows-1252), CONIN$ and CONOUT$ name devices in
// every directory, whatever their case and whatever extension follows; so
// does the base name with spaces after it ("CON .txt").
bool IsDeviceName(const std::string& component) {
  std::string base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (EqualsIgnoringCase(base, device)) return true;
  if (base.size() == 4) {
    const std::string stem = base.substr(0, 3);
    const unsigned char digit = static_cast<unsigned char>(base[3]);
    if ((EqualsIgnoringCase(stem, "COM") || EqualsIgnoringCase(stem, "LPT")) &&
        ((digit >= '0' && digit <= '9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3))
      return true;
  }
  return false;
}

// Files this process created and closed without flushing them: --sync=end
// flushes them at the end (see HostSyncFilesystem).
std::unordered_map<HostHandle, std::wstring> openUnflushed;
std::vector<std::wstring> closedUnflushed;
int syncFault = 0;

}  // namespace

bool HostNameAllowed(const std::string& component) {
  // "." is the directory itself, as on every system (".." never gets here).
  if (component.empty() || component == ".") return true;
  for (char c : component) {
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (std::strchr("<>:\"|?*", c) != nullptr) return false;
  }
  if (component.back() == '.' || component.back() == ' ') return false;
  return !IsDeviceName(component);
}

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

// ---- files an image is written to ---------------------------------------------------

int HostCreateTemp(const std::string& prefix, Fd& out, std::string* path) {
  static unsigned counter = 0;
  const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  DWORD err = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint64_t seed = ::GetTickCount64() * 1000003u ^ uint64_t{::GetCurrentProcessId()} << 20 ^ ++counter;
    std::string name = prefix;
    for (int i = 0; i < 6; ++i, seed /= 36) name += digits[seed % 36];
    HANDLE h = ::CreateFileW(TypedPath(name).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      out = Fd(FromHandle(h));
      if (path != nullptr) *path = name;
      return 0;
    }
    err = ::GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) break;
  }
  return static_cast<int>(err);
}

namespace {

// The tracked files; the console's control handler runs on a thread of its
// own, hence the lock.
CRITICAL_SECTION trackedLock;
std::vector<std::wstring>* tracked = nullptr;

BOOL WINAPI RemoveTracked(DWORD) {
  EnterCriticalSection(&trackedLock);
  for (const std::wstring& p : *tracked) DeleteFileW(p.c_str());
  LeaveCriticalSection(&trackedLock);
  return FALSE;  // and let the process end as it would have
}

}  // namespace

void SetUpTracking() {
  if (tracked != nullptr) return;
  InitializeCriticalSection(&trackedLock);
  tracked = new std::vector<std::wstring>;
  SetConsoleCtrlHandler(RemoveTracked, TRUE);
}

void HostTrackTemp(const std::string& path) {
  SetUpTracking();
  EnterCriticalSection(&trackedLock);
  tracked->push_back(TypedPath(path));
  LeaveCriticalSection(&trackedLock);
}

int HostCreateTrackedTemp(const std::string& prefix, Fd& out, std::string* path) {
  // The console's handler runs on a thread of its own and takes the lock
  // first, so holding it here makes creating and tracking one step.
  SetUpTracking();
  EnterCriticalSection(&trackedLock);
  std::string made;
  const int err = HostCreateTemp(prefix, out, &made);
  if (err == 0) tracked->push_back(TypedPath(made));
  LeaveCriticalSection(&trackedLock);
  if (path != nullptr) *path = made;
  return err;
}

void HostUntrackTemp(const std::string& path) {
  if (tracked == nullptr) return;
  const std::wstring w = TypedPath(path);
  EnterCriticalSection(&trackedLock);
  tracked->erase(std::remove(tracked->begin(), tracked->end(), w), tracked->end());
  LeaveCriticalSection(&trackedLock);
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

// ---- the console, the clock and the process --------------------------------------

namespace {
bool consoleReady = false;
bool outIsConsole = false;
bool errIsConsole = false;
size_t statusShown = 0;  // characters of the status line on the console now
char consoleBuffer[1 << 16];

bool IsConsole(DWORD which) {
  DWORD mode;
  return ::GetConsoleMode(::GetStdHandle(which), &mode) != 0;
}

void ReadyConsole() {
  if (consoleReady) return;
  outIsConsole = IsConsole(STD_OUTPUT_HANDLE);
  errIsConsole = IsConsole(STD_ERROR_HANDLE);
  // The bytes go out as they are: no "\r\n" for "\n" (see the top).
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // Sent to a file or a pipe, a large buffer saves a write per line on trees
  // of thousands of small files (exit() flushes it).
  if (!outIsConsole) std::setvbuf(stdout, consoleBuffer, _IOFBF, sizeof consoleBuffer);
  consoleReady = true;
}

// Text for a console window: valid UTF-8 as such, other bytes as their
// Windows-1252 characters.
void PutText(FILE* f, bool console, DWORD which, const std::string& text) {
  if (!console) {
    std::fwrite(text.data(), 1, text.size(), f);
    return;
  }
  std::fflush(f);
  std::wstring w;
  AppendUtf8(w, text.data(), text.size());
  DWORD written = 0;
  ::WriteConsoleW(::GetStdHandle(which), w.data(), static_cast<DWORD>(w.size()), &written, nullptr);
}

std::string Format(const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  char small[512];
  const int n = std::vsnprintf(small, sizeof small, format, args);
  std::string s;
  if (n < 0) {
    va_end(again);
    return s;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    s.assign(small, static_cast<size_t>(n));
  } else {
    s.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(s.data(), s.size(), format, again);
    s.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return s;
}

void EraseStatus() {
  if (statusShown == 0) return;
  std::string blank(statusShown + 2, ' ');
  blank.front() = '\r';
  blank.back() = '\r';
  PutText(stderr, errIsConsole, STD_ERROR_HANDLE, blank);
  std::fflush(stderr);
  statusShown = 0;
}
}  // namespace

void HostPrint(const char* format, ...) {
  ReadyConsole();
  if (statusShown != 0 && outIsConsole) EraseStatus();
  va_list args;
  va_start(args, format);
  const std::string text = Format(format, args);
  va_end(args);
  PutText(stdout, outIsConsole, STD_OUTPUT_HANDLE, text);
}

void HostFlushConsole() { std::fflush(stdout); }

void HostPrintError(const char* format, ...) {
  ReadyConsole();
  EraseStatus();
  std::fflush(stdout);
  va_list args;
  va_start(args, format);
  const std::string text = Format(format, args);
  va_end(args);
  PutText(stderr, errIsConsole, STD_ERROR_HANDLE, text);
  std::fflush(stderr);
}

bool HostErrorIsTerminal() {
  ReadyConsole();
  return errIsConsole;
}

// Consoles before Windows 10 know no escape sequences: the line is drawn
// from its start and what is left of a longer one before is blanked out.
void HostStatus(const std::string& line) {
  ReadyConsole();
  if (line.empty()) {
    EraseStatus();
    return;
  }
  if (outIsConsole) std::fflush(stdout);
  std::wstring w;
  AppendUtf8(w, line.data(), line.size());
  std::string text = "\r" + line;
  if (w.size() < statusShown) text += std::string(statusShown - w.size(), ' ');
  PutText(stderr, errIsConsole, STD_ERROR_HANDLE, text);
  std::fflush(stderr);
  statusShown = w.size() > statusShown ? w.size() : statusShown;
}

double HostNow() {
  static const double frequency = [] {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart);
  }();
  LARGE_INTEGER now;
  ::QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) / frequency;
}

void HostExit(int status) {
  std::fflush(stdout);
  std::exit(status);
}

// The C runtime's argv is in the ANSI code page, which cannot hold every
// name; the UTF-16 command line can.
void HostMain(int argc, char** argv, HostRunFunction run) {
  std::vector<std::string> args;
  int n = 0;
  if (wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n); wide != nullptr) {
    for (int i = 0; i < n; ++i) args.push_back(Narrow(wide[i], std::wcslen(wide[i])));
    ::LocalFree(wide);
  } else {
    args.assign(argv, argv + argc);
  }
  HostExit(run(args));
}

}  // namespace xd
