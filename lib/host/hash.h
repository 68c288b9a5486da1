// Message digests: SHA-256, SHA-1 and MD5, computed by the platform's own
// library — OpenSSL's libcrypto on POSIX (hash_posix.cpp), CNG on Windows
// (hash_windows.cpp). Nothing here is written by hand.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace xd {

enum class HashAlg { Sha256, Sha1, Md5 };

// "sha256", "sha1", "md5": the name the option takes and the key a JSON line
// carries the digest under.
inline const char* HashAlgName(HashAlg alg) {
  return alg == HashAlg::Sha1 ? "sha1" : alg == HashAlg::Md5 ? "md5" : "sha256";
}

// Reads a name HashAlgName gives; false for any other.
inline bool HashAlgFromName(const std::string& name, HashAlg& alg) {
  for (HashAlg a : {HashAlg::Sha256, HashAlg::Sha1, HashAlg::Md5})
    if (name == HashAlgName(a)) {
      alg = a;
      return true;
    }
  return false;
}

// One digest being computed. Feed it with Update, then Finish once.
class Hasher {
 public:
  explicit Hasher(HashAlg alg);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  // False when the library could not set the digest up, or a step failed.
  bool Ok() const { return ok_; }
  void Update(const void* data, size_t n);
  // The digest in lowercase hex; empty when any step failed.
  std::string Finish();

  struct State;  // the platform's

 private:
  std::unique_ptr<State> state_;
  bool ok_ = false;
};

// The digest of n bytes at once, in lowercase hex (empty on failure).
inline std::string HashHex(HashAlg alg, const void* data, size_t n) {
  Hasher h(alg);
  h.Update(data, n);
  return h.Finish();
}

}  // namespace xd
