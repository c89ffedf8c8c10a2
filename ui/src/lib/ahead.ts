// Work on a list's items started a few ahead of the caller and handed over
// in order, so that reading (or asking the core) overlaps what the caller
// does with the item before.

// Each item with what `start` made of it, in the list's order; at most
// `depth` are under way beside the one the caller holds. `more` is asked
// before each start: once it says no, nothing more is started (the caller
// is stopping).
export async function* inOrderAhead<T, R>(
  items: readonly T[],
  depth: number,
  start: (item: T) => Promise<R>,
  more: () => boolean = () => true,
): AsyncGenerator<[T, R]> {
  const started: Promise<R>[] = [];
  let next = 0;
  const fill = () => {
    while (next < items.length && started.length < depth && more()) started.push(start(items[next++]));
  };
  try {
    for (let at = 0; at < items.length; at++) {
      fill();
      const work = started.shift();
      // Nothing under way: the caller said to stop.
      if (!work) return;
      const result = await work;
      fill();
      yield [items[at], result];
    }
  } finally {
    // A caller that stops early leaves no work to fail unheard.
    for (const work of started) work.catch(() => {});
  }
}

// Promises kept under way side by side, at most `limit` at a time: `add`
// waits for room, and a failure of any is thrown by the next `add` or by
// `drain`, after the others have settled.
export class InFlight {
  private readonly running = new Set<Promise<void>>();
  private failure: { error: unknown } | null = null;

  constructor(private readonly limit: number) {}

  async add(work: Promise<unknown>): Promise<void> {
    const settled: Promise<void> = work.then(
      () => undefined,
      (error: unknown) => void (this.failure ??= { error }),
    );
    const tracked = settled.finally(() => this.running.delete(tracked));
    this.running.add(tracked);
    while (this.running.size >= this.limit && !this.failure) await Promise.race(this.running);
    if (this.failure) await this.drain();
  }

  // Waits for every one still under way; throws the first failure.
  async drain(): Promise<void> {
    await Promise.allSettled([...this.running]);
    if (this.failure) throw this.failure.error;
  }
}
