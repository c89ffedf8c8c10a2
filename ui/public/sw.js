// Replaces the caching worker of earlier versions, which served stale files
// after updates: once installed it deletes every cache, reloads the pages it
// controls and unregisters itself. The current page never registers it.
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
      .then((clients) => Promise.all(clients.map((client) => client.navigate(client.url))))
      .then(() => self.registration.unregister()),
  );
});
