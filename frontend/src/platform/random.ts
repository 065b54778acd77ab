// Random values from the platform's cryptographic generator.

export type RandomBytes = (n: number) => Uint8Array;

export const cryptoBytes: RandomBytes = (n) => crypto.getRandomValues(new Uint8Array(n));

/** `n` characters drawn uniformly from `alphabet` (at most 256 characters), by rejection sampling. */
export function randomString(alphabet: string, n: number, bytes: RandomBytes = cryptoBytes): string {
  const size = alphabet.length;
  const limit = 256 - (256 % size);
  let out = "";
  while (out.length < n) {
    for (const b of bytes(Math.max(8, 2 * n))) {
      if (b < limit) out += alphabet[b % size];
      if (out.length === n) break;
    }
  }
  return out;
}

/** A random UUID (version 4). */
export function randomUuid(bytes: RandomBytes = cryptoBytes): string {
  const b = bytes(16);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}
