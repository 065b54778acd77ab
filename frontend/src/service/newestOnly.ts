// Overlapping loads (typing, paging): only the newest call's answer is used.

/**
 * Wraps a load so that only the newest call's answer counts: an older call
 * that answers later resolves to null (its failure too).
 */
export function newestOnly<A extends unknown[], T>(load: (...args: A) => Promise<T>): (...args: A) => Promise<{ value: T } | null> {
  let seq = 0;
  return async (...args) => {
    const mine = ++seq;
    try {
      const value = await load(...args);
      return mine === seq ? { value } : null;
    } catch (e) {
      if (mine === seq) throw e;
      return null;
    }
  };
}
