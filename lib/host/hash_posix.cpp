// Digests on POSIX: OpenSSL's libcrypto, through its EVP interface.
#include "host/hash.h"

#include <openssl/evp.h>

namespace xd {

struct Hasher::State {
  EVP_MD_CTX* ctx = nullptr;
  // Freeing a null context does nothing, so this also holds when EVP_MD_CTX_new failed.
  ~State() { EVP_MD_CTX_free(ctx); }
};

namespace {

const EVP_MD* Digest(HashAlg alg) {
  switch (alg) {
    case HashAlg::Sha256: return EVP_sha256();
    case HashAlg::Sha1: return EVP_sha1();
    case HashAlg::Md5: return EVP_md5();
  }
  return nullptr;
}

}  // namespace

Hasher::Hasher(HashAlg alg) : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  const EVP_MD* md = Digest(alg);
  // The tests run left to right, so the init call never sees a null context or digest.
  ok_ = state_->ctx != nullptr && md != nullptr && EVP_DigestInit_ex(state_->ctx, md, nullptr) == 1;
}

Hasher::~Hasher() = default;

void Hasher::Update(const void* data, size_t n) {
  // A failed step leaves ok_ false for good: later calls skip the library and Finish returns an
  // empty string.
  if (ok_ && n != 0) ok_ = EVP_DigestUpdate(state_->ctx, data, n) == 1;
}

std::string Hasher::Finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!ok_ || EVP_DigestFinal_ex(state_->ctx, md, &length) != 1) {
    ok_ = false;
    return {};
  }
  // The context cannot take more data once finalised; a second Finish returns an empty string.
  ok_ = false;  // finished: no further use
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 15];
  }
  return hex;
}

}  // namespace xd
