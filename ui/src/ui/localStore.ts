// Browser storage of small page state. Storage can be unavailable or full
// (private modes, quota); reads then give null and writes report failure to
// the caller, which decides whether that matters.

export function readKey(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeKey(key: string, value: string): void {
  localStorage.setItem(key, value);
}

export function removeKey(key: string): void {
  try {
    localStorage.removeItem(key);
  } catch {
    // Nothing to remove from storage we cannot reach.
  }
}
