// The console and the process on Windows.
//
// Console. Sent to a file or a pipe, standard output carries the tool's bytes
// as they are, in binary mode: lines end with "\n" alone, and names carry the
// image's bytes, exactly as on Linux apart from the separator. On a console
// window the text is shown through WriteConsoleW instead: valid UTF-8 (what the
// user typed) as such, and any other byte as its Windows-1252 character (the
// image's names), so that a person reads the names the files got.
#include "common/console.h"
#include "host/windows/win32.h"

namespace xd {

using namespace win;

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
  HostExit(HostRun(run, args));
}

}  // namespace xd
