// The host layer on Windows, names and paths: Win32 takes wide characters
// only, so that names do not depend on the machine's ANSI code page.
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
#include "win32.h"

namespace xd {
namespace win {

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

}  // namespace win

using namespace win;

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

}  // namespace xd
