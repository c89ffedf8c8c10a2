// Work started ahead of its caller: results in order, never more under way
// than allowed, nothing started once told to stop, and a failure reported
// only after the rest has settled.
import { describe, expect, it } from 'vitest';

import { InFlight, inOrderAhead } from '../../src/lib/ahead';

// A promise settled from outside, and a log of what was started.
function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('inOrderAhead', () => {
  it.each([1, 2, 4])('hands over in order with at most %i started beside the one held', async (depth) => {
    const works = Array.from({ length: 7 }, () => deferred<string>());
    const started: number[] = [];
    let most = 0;
    let open = 0;
    const items = works.map((_w, i) => i);
    const seen: [number, string][] = [];
    const reading = (async () => {
      for await (const pair of inOrderAhead(items, depth, (i) => {
        started.push(i);
        most = Math.max(most, ++open);
        return works[i].promise.finally(() => open--);
      }))
        seen.push(pair);
    })();
    // Settled last to first: the order handed over is still the list's.
    for (let i = works.length - 1; i >= 0; i--) works[i].resolve(`r${i}`);
    await reading;
    expect(seen).toEqual(items.map((i) => [i, `r${i}`]));
    expect(started).toEqual(items);
    expect(most).toBe(depth);
  });

  it('starts nothing more once told to stop, and ends when nothing is under way', async () => {
    let go = true;
    const started: number[] = [];
    const seen: number[] = [];
    for await (const [i] of inOrderAhead([0, 1, 2, 3, 4, 5], 2, async (i) => void started.push(i), () => go)) {
      seen.push(i);
      if (i === 1) go = false;
    }
    expect(started).toEqual([0, 1, 2, 3]);
    expect(seen).toEqual([0, 1, 2, 3]);
  });

  it('leaves no failure unheard when the caller stops early', async () => {
    const failing = deferred<number>();
    const generator = inOrderAhead([0, 1], 2, (i) => (i === 0 ? Promise.resolve(0) : failing.promise));
    expect((await generator.next()).value).toEqual([0, 0]);
    await generator.return(undefined);
    failing.reject(new Error('read failed'));
    await settle();
  });
});

describe('InFlight', () => {
  it('waits for room: never more than its limit under way', async () => {
    const works = Array.from({ length: 5 }, () => deferred<void>());
    const flight = new InFlight(2);
    let added = 0;
    const adding = (async () => {
      for (const work of works) {
        await flight.add(work.promise);
        added++;
      }
    })();
    await settle();
    expect(added).toBe(1);
    works[0].resolve();
    await settle();
    expect(added).toBe(2);
    for (const work of works) work.resolve();
    await adding;
    await flight.drain();
    expect(added).toBe(5);
  });

  it('throws a failure only once every other one has settled', async () => {
    const slow = deferred<void>();
    const flight = new InFlight(3);
    await flight.add(slow.promise);
    await flight.add(Promise.reject('Zip fout audio: schijf vol'));
    let thrown: unknown = null;
    const adding = flight.add(Promise.resolve()).catch((error: unknown) => (thrown = error));
    await settle();
    expect(thrown).toBeNull();
    slow.resolve();
    await adding;
    expect(thrown).toBe('Zip fout audio: schijf vol');
  });
});
