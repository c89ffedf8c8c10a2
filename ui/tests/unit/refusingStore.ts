// A page store that refuses every write while `refusing.full` is set, as the
// engine refuses one when the disk or the store's quota is used up. A test
// file puts it in place of the store's module:
//   vi.mock('../../src/storage/db', async (real) => (await import('./refusingStore')).refusing(await real()));
import type * as Db from '../../src/storage/db';

export const store = { full: false };

const refuse = () => {
  if (store.full) throw new DOMException('Failed to PutOrAdd in database because not enough space for domain', 'QuotaExceededError');
};

export function refusing(real: typeof Db): typeof Db {
  return {
    ...real,
    put: async (...args: Parameters<typeof real.put>) => (refuse(), real.put(...args)),
    putAll: async (...args: Parameters<typeof real.putAll>) => (refuse(), real.putAll(...args)),
  };
}
