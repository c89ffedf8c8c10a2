// Replaces the caching worker of earlier versions, which served stale files
// after updates: once installed it deletes every cache, unregisters itself
// and reloads the pages it controlled. The current page never registers it.
//
// The registration is removed before the pages reload: a reload while this
// worker is still the active registration would wait for its activation,
// which waits for the reload, and the page would hang.
self.addEventListener('install', () => {
  self.skipWaiting();
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    caches
      .keys()
      .then((names) => Promise.all(names.map((name) => caches.delete(name))))
      .then(() => self.clients.claim())
      .then(() => self.clients.matchAll({ type: 'window' }))
      .then((clients) =>
        self.registration.unregister().then(() => Promise.all(clients.map((client) => client.navigate(client.url)))),
      ),
  );
});
