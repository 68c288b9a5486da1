// Digests on Windows: CNG's BCrypt hash functions.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <bcrypt.h>

#include <vector>

#include "host/hash.h"

namespace xd {

struct Hasher::State {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  std::vector<UCHAR> object;  // the hash object's memory, which CNG asks the caller for
  ULONG length = 0;           // bytes of the digest
  ~State() {
    // The hash goes before the provider it was made from. `object` is freed only after this body,
    // so its memory outlasts the hash that uses it.
    if (hash != nullptr) ::BCryptDestroyHash(hash);
    if (alg != nullptr) ::BCryptCloseAlgorithmProvider(alg, 0);
  }
};

namespace {

// NTSTATUS is signed: warnings and errors have the top bit set and so are negative.
bool Succeeded(NTSTATUS status) { return status >= 0; }

LPCWSTR AlgorithmId(HashAlg alg) {
  switch (alg) {
    case HashAlg::Sha256: return BCRYPT_SHA256_ALGORITHM;
    case HashAlg::Sha1: return BCRYPT_SHA1_ALGORITHM;
    case HashAlg::Md5: return BCRYPT_MD5_ALGORITHM;
  }
  return BCRYPT_SHA256_ALGORITHM;
}

// Once `ok` is false the call is skipped and 0 returned, so lookups can be chained and `ok` tested
// once at the end.
ULONG Property(BCRYPT_HANDLE h, LPCWSTR name, bool& ok) {
  DWORD value = 0;
  ULONG got = 0;
  ok = ok && Succeeded(::BCryptGetProperty(h, name, reinterpret_cast<PUCHAR>(&value), sizeof value, &got, 0));
  return value;
}

}  // namespace

Hasher::Hasher(HashAlg alg) : state_(std::make_unique<State>()) {
  State& s = *state_;
  ok_ = Succeeded(::BCryptOpenAlgorithmProvider(&s.alg, AlgorithmId(alg), nullptr, 0));
  if (!ok_) {
    // Null keeps the destructor from closing a handle that was never opened.
    s.alg = nullptr;
    return;
  }
  const ULONG objectLength = Property(s.alg, BCRYPT_OBJECT_LENGTH, ok_);
  s.length = Property(s.alg, BCRYPT_HASH_LENGTH, ok_);
  if (!ok_) return;
  // CNG works in this buffer until the hash is destroyed, so it must not be resized or moved after
  // the next call.
  s.object.resize(objectLength);
  ok_ = Succeeded(::BCryptCreateHash(s.alg, &s.hash, s.object.data(), objectLength, nullptr, 0, 0));
  if (!ok_) s.hash = nullptr;
}

Hasher::~Hasher() = default;

void Hasher::Update(const void* data, size_t n) {
  // BCryptHashData takes a ULONG count: larger inputs go in pieces.
  const auto* p = static_cast<const UCHAR*>(data);
  while (ok_ && n != 0) {
    // Pieces of at most 1 GiB: 2.5 GiB goes in as 1, 1 and 0.5. A failed piece ends the loop.
    const ULONG piece = n > 0x40000000 ? 0x40000000 : static_cast<ULONG>(n);
    ok_ = Succeeded(::BCryptHashData(state_->hash, const_cast<PUCHAR>(p), piece, 0));
    p += piece;
    n -= piece;
  }
}

std::string Hasher::Finish() {
  if (!ok_) return {};
  // Cleared before the finishing call, so a second Finish returns an empty string whether or not
  // this one succeeds.
  ok_ = false;  // finished: no further use
  // BCryptFinishHash wants a buffer of exactly the digest length, the one queried in the
  // constructor.
  std::vector<UCHAR> md(state_->length);
  if (!Succeeded(::BCryptFinishHash(state_->hash, md.data(), state_->length, 0))) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (UCHAR b : md) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

}  // namespace xd
