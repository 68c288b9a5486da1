// The page's service worker: the site's own files, kept so that the page
// opens and works offline. The network is asked first (a new build is used at
// once); what it answers replaces the copy kept, and without a network the
// copy answers.
const CACHE = 'xdimage-site';
const FILES = [
  './', 'index.html', 'page.css', 'page.js', 'manifest.webmanifest', 'icon.svg',
  'xdimage.js', 'xdimage-worker.js', 'extract.js', 'pack.js', 'zip.js', 'out.js',
  'xdimage-core.js', 'xdimage-core.wasm', 'hash-wasm.js', 'client-zip.js',
];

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

self.addEventListener('fetch', (event) => {
  const url = new URL(event.request.url);
  if (event.request.method !== 'GET' || url.origin !== self.location.origin) return;
  event.respondWith((async () => {
    const cache = await caches.open(CACHE);
    try {
      const response = await fetch(event.request);
      if (response.ok) await cache.put(event.request, response.clone());
      return response;
    } catch (e) {
      const kept = await cache.match(event.request, { ignoreSearch: true });
      if (kept) return kept;
      throw e;
    }
  })());
});
