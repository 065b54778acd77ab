// Late answers: a load's answer counts only for what is on screen when it arrives.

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

/**
 * Wraps a load keyed by what it loads (a node, an organisation): its answer
 * counts only when it is the newest call and `current()` still names its key,
 * so a late answer never shows under what the user turned to meanwhile, even
 * when nothing else was loaded since. Anything else resolves to null (a
 * failure too). Keys are compared with Object.is: use strings.
 */
export function newestFor<K, A extends unknown[], T>(
  current: () => K,
  load: (key: K, ...args: A) => Promise<T>,
): (key: K, ...args: A) => Promise<{ value: T } | null> {
  const newest = newestOnly(load);
  return async (key, ...args) => {
    let r: { value: T } | null;
    try {
      r = await newest(key, ...args);
    } catch (e) {
      if (Object.is(current(), key)) throw e;
      return null;
    }
    return r && Object.is(current(), key) ? r : null;
  };
}
