// The page's service worker: the site's own files, kept so that the page
// opens and works offline. The network is asked first (a new build is used at
// once); what it answers replaces the copy kept, and without a network the
// copy answers. Every answer says the site is cross-origin isolated, where
// its server has not said otherwise: so made images go straight into the
// chosen file (packImage), even on a host whose headers cannot be set.
const CACHE = 'xdimage-site';
const FILES = [
  './', 'index.html', 'page.css', 'page.js', 'manifest.webmanifest', 'icon.svg',
  'xdimage.js', 'xdimage-worker.js', 'extract.js', 'lane.js', 'read.js', 'feed.js', 'pack.js', 'sink.js', 'zip.js', 'out.js',
  'xdimage-core.js', 'xdimage-core.wasm', 'hash-wasm.js', 'client-zip.js',
];

// The response with the isolation headers added, unless its server sent an
// embedder policy of its own; a redirect or a failure is left as it is.
function isolated(response) {
  if (!response.ok || response.redirected || response.type !== 'basic' ||
      response.headers.has('Cross-Origin-Embedder-Policy')) return response;
  const headers = new Headers(response.headers);
  headers.set('Cross-Origin-Opener-Policy', 'same-origin');
  headers.set('Cross-Origin-Embedder-Policy', 'require-corp');
  return new Response(response.body, { status: response.status, statusText: response.statusText, headers });
}

self.addEventListener('install', (event) => {
  event.waitUntil((async () => {
    const cache = await caches.open(CACHE);
    await cache.addAll(FILES);
    await self.skipWaiting();
  })());
});

self.addEventListener('activate', (event) => {
  event.waitUntil(self.clients.claim());
});

// Keeps the network's answer for offline use. A copy that cannot be kept
// (storage full, an answer the cache refuses) leaves the answer as it was.
async function keep(request, response) {
  try {
    await (await caches.open(CACHE)).put(request, response);
  } catch {
    // the copy kept before, if any, stays
  }
}

async function kept(request) {
  try {
    return await (await caches.open(CACHE)).match(request, { ignoreSearch: true });
  } catch {
    return undefined;
  }
}

self.addEventListener('fetch', (event) => {
  const url = new URL(event.request.url);
  if (event.request.method !== 'GET' || url.origin !== self.location.origin) return;
  event.respondWith((async () => {
    let response;
    try {
      response = await fetch(event.request);
    } catch (e) {
      const copy = await kept(event.request);
      if (copy) return isolated(copy);
      throw e;
    }
    if (response.ok) event.waitUntil(keep(event.request, response.clone()));
    return isolated(response);
  })());
});
