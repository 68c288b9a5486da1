// What the Windows host files share: handles, and the paths and text every
// Win32 call takes (names.cpp).
#pragma once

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

#include "host/host.h"

namespace xd::win {

inline HANDLE HandleOf(HostHandle h) { return reinterpret_cast<HANDLE>(h); }
inline HostHandle FromHandle(HANDLE h) { return reinterpret_cast<HostHandle>(h); }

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

// Text: UTF-8 (WTF-8) in, UTF-16 for Win32, and back.
void AppendUtf8(std::wstring& w, const char* s, size_t n);
std::string Narrow(const wchar_t* w, size_t n);
std::string Narrow(const std::wstring& w);
wchar_t Cp1252(unsigned char b);
// False when w holds a character Windows-1252 lacks.
bool ToCp1252(const std::wstring& w, std::string& out);

// The longest path Windows takes, in UTF-16 units, \\?\ prefix included.
// Longer paths are refused here, before any call: a directory chain of
// thousands of levels fails at once instead of once per level.
constexpr size_t kLongestPath = 32767;

// The path Win32 calls get for a path whose first rootLength bytes the user
// typed and whose rest are the image's names; TypedPath for a path the user
// typed as a whole.
std::wstring HostPath(const std::string& path, size_t rootLength);
std::wstring TypedPath(const std::string& path);
bool StartsWith(const std::wstring& s, const wchar_t* prefix);

}  // namespace xd::win
