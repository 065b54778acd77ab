// Service worker of the backend's /web/ deployment (the desktop page never registers it).
const CACHE = "brivok-v1";
const APP_SHELL = ["/web/", "/web/logo.png", "/web/manifest.json"];

self.addEventListener("install", (event) => {
  event.waitUntil(caches.open(CACHE).then((c) => c.addAll(APP_SHELL)).then(() => self.skipWaiting()));
});

self.addEventListener("activate", (event) => {
  event.waitUntil(
    caches.keys()
      .then((keys) => Promise.all(keys.filter((k) => k !== CACHE).map((k) => caches.delete(k))))
      .then(() => self.clients.claim()),
  );
});

self.addEventListener("fetch", (event) => {
  const url = new URL(event.request.url);
  if (!url.protocol.startsWith("http")) return;
  if (url.pathname.startsWith("/api/") || url.pathname.startsWith("/ws/")) return;
  if (event.request.mode === "navigate") {
    event.respondWith(fetch(event.request).catch(() => caches.match("/web/")));
    return;
  }
  event.respondWith(
    caches.open(CACHE).then((cache) =>
      cache.match(event.request).then((cached) => {
        const network = fetch(event.request)
          .then((resp) => {
            if (resp.status === 200 && url.origin === self.location.origin) cache.put(event.request, resp.clone());
            return resp;
          })
          .catch(() => cached);
        return cached || network;
      }),
    ),
  );
});
