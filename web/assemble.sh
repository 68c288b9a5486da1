#!/bin/bash
# Lays out the browser build (make web): BUILD/site/, the static site, and
# BUILD/npm/, the npm package, packed by npm pack into BUILD/.
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
site=$build/site
version=$(sed -n 's/^project(xdimage VERSION \([0-9.]*\).*/\1/p' "$here/../CMakeLists.txt")

rm -rf "$site" "$build/npm"
mkdir -p "$site" "$build/npm"
# The module, its worker and the library.
cp "$build/wasm/xdimage-core.js" "$build/wasm/xdimage-core.wasm" "$site/"
cp "$here/xdimage.js" "$here/xdimage.d.ts" "$here/extract.js" "$here/pack.js" "$here/zip.js" "$here/out.js" "$here/lane.js" "$here/read.js" "$here/feed.js" "$here/sink.js" "$site/"
cp "$here/worker.js" "$site/xdimage-worker.js"
# Digests: hash-wasm's self-contained ES module (its licence beside it).
cp "$here/node_modules/hash-wasm/dist/index.esm.min.js" "$site/hash-wasm.js"
cp "$here/node_modules/hash-wasm/LICENSE" "$site/hash-wasm.LICENSE"
# ZIP archives: client-zip's ES module (its licence beside it).
cp "$here/node_modules/client-zip/index.js" "$site/client-zip.js"
cp "$here/node_modules/client-zip/LICENSE.txt" "$site/client-zip.LICENSE"
# The page.
cp "$here/page/page.css" "$here/page/page.js" "$here/page/sw.js" \
   "$here/page/manifest.webmanifest" "$here/page/icon.svg" "$site/"
# The page carries its icon in itself: a browser asks for a page's icon after
# the page has loaded, and Firefox logs that request as failed when the page
# is reloaded or left before the service worker has answered it.
sed "s|href=\"icon.svg\"|href=\"data:image/svg+xml;base64,$(base64 -w0 "$here/page/icon.svg")\"|" \
  "$here/page/index.html" > "$site/index.html"
grep -q 'rel="icon" href="data:' "$site/index.html"
cp "$here/../LICENSE" "$site/LICENSE"

# The npm package: everything but the page.
for f in xdimage.js xdimage.d.ts xdimage-worker.js extract.js lane.js read.js feed.js pack.js sink.js zip.js out.js xdimage-core.js \
         xdimage-core.wasm hash-wasm.js hash-wasm.LICENSE client-zip.js client-zip.LICENSE LICENSE; do
  cp "$site/$f" "$build/npm/"
done
cp "$here/README.md" "$build/npm/README.md"
cat > "$build/npm/package.json" <<JSON
{
  "name": "xdimage",
  "version": "$version",
  "description": "Xbox disc images (XDVDFS, CCI, CSO, split sets) in the browser: libxdimage compiled to WebAssembly",
  "license": "MIT",
  "type": "module",
  "main": "xdimage.js",
  "module": "xdimage.js",
  "types": "xdimage.d.ts",
  "exports": { ".": { "types": "./xdimage.d.ts", "default": "./xdimage.js" } },
  "files": ["xdimage.js", "xdimage.d.ts", "xdimage-worker.js", "extract.js", "lane.js", "read.js", "feed.js", "pack.js", "sink.js", "zip.js",
            "out.js", "xdimage-core.js", "xdimage-core.wasm", "hash-wasm.js", "hash-wasm.LICENSE",
            "client-zip.js", "client-zip.LICENSE", "LICENSE", "README.md"],
  "sideEffects": false
}
JSON
(cd "$build" && npm pack ./npm --silent >/dev/null)
echo "site: $site; package: $build/xdimage-$version.tgz"
