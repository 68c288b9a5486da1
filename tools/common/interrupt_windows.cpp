#include <algorithm>
#include <string>
#include <vector>

#include "common/interrupt.h"
#include "host/host.h"
#include "host/windows/win32.h"

namespace xd {

namespace {

// The files in hand; the console's control handler runs on a thread of its
// own, hence the lock.
CRITICAL_SECTION lock;
std::vector<std::wstring>* inHand = nullptr;

BOOL WINAPI RemoveInHand(DWORD) {
  EnterCriticalSection(&lock);
  for (const std::wstring& p : *inHand) DeleteFileW(p.c_str());
  LeaveCriticalSection(&lock);
  return FALSE;  // and let the process end as it would have
}

void Made(const std::string& path) {
  std::wstring w = win::TypedPath(path);
  EnterCriticalSection(&lock);
  inHand->push_back(std::move(w));
  LeaveCriticalSection(&lock);
}

void Gone(const std::string& path) {
  const std::wstring w = win::TypedPath(path);
  EnterCriticalSection(&lock);
  inHand->erase(std::remove(inHand->begin(), inHand->end(), w), inHand->end());
  LeaveCriticalSection(&lock);
}

}  // namespace

void RemoveTempsOnInterrupt() {
  if (inHand != nullptr) return;
  InitializeCriticalSection(&lock);
  inHand = new std::vector<std::wstring>;
  HostSetTempWatcher({Made, Gone});
  SetConsoleCtrlHandler(RemoveInHand, TRUE);
}

}  // namespace xd
