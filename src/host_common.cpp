// The part of the host layer that is the same on every platform: memory the
// tools must be able to refuse, and the seam through which tests refuse it.
#include <new>
#include <stdexcept>

#include "host.h"

namespace xd {

namespace {
HostAllocFault allocFault = nullptr;
}  // namespace

bool HostObtain(std::string& s, size_t capacity, int site) {
  if (allocFault != nullptr && allocFault(site)) return false;
  try {
    s.reserve(capacity);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

void HostSetAllocFault(HostAllocFault fault) { allocFault = fault; }

}  // namespace xd
