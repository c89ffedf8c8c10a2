// @vitest-environment happy-dom
// The player's time line from the page's real storage: a chunk whose audio
// record is gone is left out, as the WAV handed to processing leaves it out.
import { withKey } from './setupPage';

import { expect, it } from 'vitest';

import { PlaybackManager } from '../../src/audio/player';
import { put } from '../../src/storage/db';
import { saveAudioChunk, storedAudioChunkIds } from '../../src/storage/records';

it('a chunk record without its audio leaves the time line; the others are found without being read', async () => {
  await withKey();
  const chunk = (c: number) => ({ chunkId: `m-chunk-${c}`, int16Data: new Int16Array(16000 * 25), sampleRate: 16000, startTime: c * 25_000, endTime: (c + 1) * 25_000 });
  await saveAudioChunk(chunk(0));
  await saveAudioChunk(chunk(2));
  await put('chunks', { chunkId: 'm-chunk-1', sessionId: 'm', startTime: 25_000, endTime: 50_000, duration: 25_000, sampleRate: 16000, samples: 400_000 });

  expect([...(await storedAudioChunkIds(['m-chunk-0', 'm-chunk-1', 'm-chunk-2']))].sort()).toEqual(['m-chunk-0', 'm-chunk-2']);
  const manager = new PlaybackManager();
  await manager.loadAudio('m');
  expect(manager.getDuration()).toBe(50);
  manager.cleanup();
});
