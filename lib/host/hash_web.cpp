// Digests in the browser build: hash-wasm (an npm package of maintained
// digest code compiled to WebAssembly), which the worker loads and hands to
// this module as globalThis.xdHashes before the first call. Each Hasher
// holds one of its hashers, taken from a pool the worker fills ahead, since
// making one takes a promise and a digest is asked for synchronously here.
#include "host/hash.h"

#include <emscripten.h>

namespace xd {

// The pool's side (web/worker.js): take(alg) gives a hasher's number or -1,
// update, finish (the hex digest, the hasher back into the pool), drop.
EM_JS(int, xd_hash_take, (int alg), { return globalThis.xdHashes.take(alg); });
EM_JS(void, xd_hash_update, (int id, const void* data, size_t n),
      { globalThis.xdHashes.update(id, HEAPU8.subarray(data, data + n)); });
EM_JS(int, xd_hash_finish, (int id, char* out, int room), {
  const hex = globalThis.xdHashes.finish(id);
  if (hex.length + 1 > room) return 0;
  stringToUTF8(hex, out, room);
  return hex.length;
});
EM_JS(void, xd_hash_drop, (int id), { globalThis.xdHashes.drop(id); });

struct Hasher::State {
  int id = -1;
  ~State() {
    if (id >= 0) xd_hash_drop(id);
  }
};

Hasher::Hasher(HashAlg alg) : state_(std::make_unique<State>()) {
  state_->id = xd_hash_take(static_cast<int>(alg));
  ok_ = state_->id >= 0;
}

Hasher::~Hasher() = default;

void Hasher::Update(const void* data, size_t n) {
  if (ok_ && n != 0) xd_hash_update(state_->id, data, n);
}

std::string Hasher::Finish() {
  if (!ok_) return {};
  ok_ = false;  // finished: no further use
  char hex[129];
  const int length = xd_hash_finish(state_->id, hex, sizeof hex);
  state_->id = -1;  // back in the pool
  return length > 0 ? std::string(hex, static_cast<size_t>(length)) : std::string();
}

}  // namespace xd
