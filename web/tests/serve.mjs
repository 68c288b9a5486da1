// A tiny static server for the browser tests: serves one directory on
// 127.0.0.1 and remembers every path asked for, so that a test can hold the
// site to asking for nothing but its own files; down(true) makes it drop
// every connection, as a machine without a network sees a server. Every
// answer makes the site cross-origin isolated (COOP and COEP), as a server
// set up for it would, but for a page asked for with ?isolation=off, which
// gets policies that isolate nothing (and that the page's service worker
// leaves alone). An answer asked for with ?vary=* says "Vary: *", which no
// cache may keep.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';

const types = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.wasm': 'application/wasm', '.json': 'application/json', '.svg': 'image/svg+xml',
  '.png': 'image/png', '.ts': 'text/plain; charset=utf-8', '.md': 'text/plain; charset=utf-8',
};

export function serve(root) {
  const asked = [];
  let isDown = false;
  const server = http.createServer((req, res) => {
    if (isDown) {
      req.socket.destroy();
      return;
    }
    const url = new URL(req.url, 'http://127.0.0.1');
    asked.push(url.pathname);
    let file = path.join(root, decodeURIComponent(url.pathname));
    if (!file.startsWith(path.resolve(root))) { res.writeHead(403).end(); return; }
    if (file.endsWith('/')) file += 'index.html';
    fs.stat(file, (err, st) => {
      if (err || !st.isFile()) { res.writeHead(404).end('not found'); return; }
      const isolate = url.searchParams.get('isolation') !== 'off';
      res.writeHead(200, { 'content-type': types[path.extname(file)] || 'application/octet-stream',
                           'content-length': st.size, 'cache-control': 'no-store',
                           'cross-origin-opener-policy': isolate ? 'same-origin' : 'unsafe-none',
                           'cross-origin-embedder-policy': isolate ? 'require-corp' : 'unsafe-none',
                           ...(url.searchParams.get('vary') === '*' ? { vary: '*' } : {}) });
      fs.createReadStream(file).pipe(res);
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => {
    resolve({ url: `http://127.0.0.1:${server.address().port}/`, asked, close: () => server.close(),
              down: (d) => { isDown = d; } });
  }));
}
