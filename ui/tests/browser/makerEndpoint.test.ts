// The maker's endpoint stand-in itself: what its script can make it answer,
// and the request lines it prints.
import { afterAll, beforeAll, expect, it } from 'vitest';

import { startMakerEndpoint, type MakerEndpoint } from './makerEndpoint';

let endpoint: MakerEndpoint;

beforeAll(async () => {
  endpoint = await startMakerEndpoint({});
});

afterAll(async () => {
  await endpoint?.stop();
});

it('answers from its script, in order, with redirects and announced lengths', async () => {
  endpoint.setScript({
    '/api/feedback': [{ status: 429, body: '{"a":1}' }, { status: 201 }],
    '/version.json': { redirect: 'https://elders.example/version.json', delayMs: 10 },
    '/short': { body: '0123456789', declaredLength: 4, contentType: 'text/plain' },
    '/long': { body: 'abc', declaredLength: 100 },
  });
  const post = (body: string) => fetch(`${endpoint.url}/api/feedback`, { method: 'POST', body, headers: { 'User-Agent': 'probe/1' } });
  const first = await post('{"m":"é"}');
  expect([first.status, await first.text()]).toEqual([429, '{"a":1}']);
  expect((await post('x')).status).toBe(201);
  expect((await post('y')).status).toBe(201);

  const moved = await fetch(`${endpoint.url}/version.json`, { redirect: 'manual' });
  expect([moved.status, moved.headers.get('location')]).toEqual([302, 'https://elders.example/version.json']);
  const short = await fetch(`${endpoint.url}/short`);
  expect([short.headers.get('content-length'), await short.text()]).toEqual(['4', '0123']);
  const long = await fetch(`${endpoint.url}/long`);
  expect(long.headers.get('content-length')).toBe('100');
  await expect(long.text()).rejects.toThrow();
  expect((await fetch(`${endpoint.url}/elders`)).status).toBe(404);

  await endpoint.logged(7);
  const logged = endpoint.seen('/api/feedback');
  expect(logged.map((r) => [r.method, r.body])).toEqual([
    ['POST', '{"m":"é"}'],
    ['POST', 'x'],
    ['POST', 'y'],
  ]);
  expect(logged[0].headers['user-agent']).toBe('probe/1');
  expect(endpoint.requests.map((r) => r.path)).toEqual(['/api/feedback', '/api/feedback', '/api/feedback', '/version.json', '/short', '/long', '/elders']);
});
