// --list: every entry the walk hands out, one line each; with --hash the
// lines sha256sum prints, with --json one JSON object per line.
#pragma once

#include "host/hash.h"
#include "reader.h"

namespace xd {

struct ListOptions {
  bool verbose = false;  // size and sector before each path
  bool json = false;
  bool hash = false;     // files' digests, of alg
  HashAlg alg = HashAlg::Sha256;
};

// Lists what the walk hands out; sets failed for every damaged or refused
// part of the image, and for every file whose data a digest could not read.
void ListWalk(Walker& w, const ListOptions& o, bool& failed);

}  // namespace xd
