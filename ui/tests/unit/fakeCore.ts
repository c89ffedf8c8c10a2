// A scripted core for the page's unit tests: each command answers from a
// handler the test sets (a value, or a function that may throw), and every
// call is recorded in order.

export type Handler = (args: Record<string, unknown>, headers?: Record<string, string>) => unknown;

export class FakeCore {
  handlers = new Map<string, Handler>();
  calls: { command: string; args: Record<string, unknown>; headers?: Record<string, string> }[] = [];
  // Whether the transport sends a Blob as it is (the browser's) or not (the
  // window's).
  sendsBlobs = false;

  reset(): void {
    this.handlers.clear();
    this.calls = [];
    this.sendsBlobs = false;
  }

  on(command: string, handler: Handler): this;
  on(command: string, value: unknown): this;
  on(command: string, handler: unknown): this {
    this.handlers.set(command, typeof handler === 'function' ? (handler as Handler) : () => handler);
    return this;
  }

  // Rejects with the core's text, as the router does.
  fail(command: string, text: string): this {
    return this.on(command, () => {
      throw text;
    });
  }

  // A raw-body command gets its body as `args` and its headers as the
  // handler's second argument.
  async invoke(command: string, args: Record<string, unknown> = {}, options?: { headers?: Record<string, string> }): Promise<unknown> {
    this.calls.push({ command, args, headers: options?.headers });
    // Answers arrive asynchronously, like the real channel's.
    await Promise.resolve();
    const handler = this.handlers.get(command);
    if (!handler) throw `Deze functie is in deze versie nog niet beschikbaar (${command})`;
    return handler(args, options?.headers);
  }

  // The core's storage key: "IDB-sleutel bestaat niet" until one is stored.
  keyStore(initial: string | null = null): { key: string | null } {
    const state = { key: initial };
    this.on('get_idb_encryption_key', () => {
      if (state.key === null) throw 'IDB-sleutel bestaat niet';
      return state.key;
    }).on('store_idb_encryption_key', (args: Record<string, unknown>) => {
      state.key = String(args.rawKeyBase64);
      return null;
    });
    return state;
  }

  called(command: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.command === command).map((c) => c.args);
  }
}

export const fakeCore = new FakeCore();
