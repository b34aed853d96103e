// The server's text and transport forms: Windows-1252 bytes, hexadecimal
// text, the 20-byte XOR cipher and one zlib stream per value.

// Characters of the bytes 0x80..0x9F; the five bytes Windows-1252 leaves
// undefined stand for the control characters of the same number.
const HIGH_CONTROL = [
  0x20ac, 0x0081, 0x201a, 0x0192, 0x201e, 0x2026, 0x2020, 0x2021,
  0x02c6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008d, 0x017d, 0x008f,
  0x0090, 0x2018, 0x2019, 0x201c, 0x201d, 0x2022, 0x2013, 0x2014,
  0x02dc, 0x2122, 0x0161, 0x203a, 0x0153, 0x009d, 0x017e, 0x0178,
];
const BYTE_OF_CHAR = new Map(HIGH_CONTROL.map((code, i) => [code, 0x80 + i]));
const QUESTION_MARK = 0x3f;

/** A text as Windows-1252 bytes; a character outside it becomes "?". */
export function toCp1252(text) {
  const out = new Uint8Array(text.length);
  let n = 0;
  for (const ch of text) {
    const code = ch.codePointAt(0);
    if (code < 0x80 || (code >= 0xa0 && code <= 0xff)) {
      out[n++] = code;
    } else {
      out[n++] = BYTE_OF_CHAR.get(code) ?? QUESTION_MARK;
    }
  }
  return out.subarray(0, n);
}

/** Windows-1252 bytes as a text. */
export function fromCp1252(bytes) {
  let text = '';
  const CHUNK = 8192;
  for (let start = 0; start < bytes.length; start += CHUNK) {
    const end = Math.min(bytes.length, start + CHUNK);
    const codes = new Array(end - start);
    for (let i = start; i < end; i++) {
      const b = bytes[i];
      codes[i - start] = b >= 0x80 && b < 0xa0 ? HIGH_CONTROL[b - 0x80] : b;
    }
    text += String.fromCharCode(...codes);
  }
  return text;
}

const HEX_DIGITS = '0123456789ABCDEF';

/** Two upper-case digits per byte. */
export function hexEncode(bytes) {
  let text = '';
  for (const b of bytes) text += HEX_DIGITS[b >> 4] + HEX_DIGITS[b & 15];
  return text;
}

function hexValue(code) {
  if (code >= 0x30 && code <= 0x39) return code - 0x30;
  if (code >= 0x41 && code <= 0x46) return code - 0x41 + 10;
  if (code >= 0x61 && code <= 0x66) return code - 0x61 + 10;
  return -1;
}

/** Pairs of digits (either case) from the start, an odd last one ignored;
 * null when a pair is not hexadecimal. */
export function hexDecode(bytes) {
  const out = new Uint8Array(bytes.length >> 1);
  for (let i = 0; i < out.length; i++) {
    const high = hexValue(bytes[2 * i]);
    const low = hexValue(bytes[2 * i + 1]);
    if (high < 0 || low < 0) return null;
    out[i] = (high << 4) | low;
  }
  return out;
}

/** Byte i XOR key byte (i mod 20); its own inverse. */
export function xorCipher(bytes, key) {
  const out = new Uint8Array(bytes.length);
  for (let i = 0; i < bytes.length; i++) out[i] = bytes[i] ^ key[i % key.length];
  return out;
}

/** The transport key from 40 hexadecimal digits or 20 bytes; throws
 * TypeError for anything else. */
export function parseKey(key) {
  if (typeof key === 'string') {
    const bytes = /^[0-9A-Fa-f]{40}$/.test(key) ? hexDecode(toCp1252(key)) : null;
    if (bytes) return bytes;
  } else if (key instanceof Uint8Array || key instanceof ArrayBuffer) {
    const bytes = new Uint8Array(key);
    if (bytes.length === 20) return Uint8Array.from(bytes);
  }
  throw new TypeError('The transport key must be 40 hexadecimal digits or 20 bytes');
}

/**
 * zlib in RFC 1950 form ("deflate" in the Compression Streams standard,
 * the form the server reads and writes), through the platform's streams or
 * through pako at level 9, the server's own level. Both make streams the
 * other side inflates to the same bytes.
 */
export class Zlib {
  /** @param {'auto'|'platform'|'pako'} mode @param {object} [pako] */
  constructor(mode = 'auto', pako = undefined) {
    if (!['auto', 'platform', 'pako'].includes(mode)) {
      throw new TypeError(`Unknown zlib choice: ${mode}`);
    }
    const platform =
      typeof globalThis.CompressionStream === 'function' &&
      typeof globalThis.DecompressionStream === 'function';
    if (mode === 'platform' && !platform) {
      throw new TypeError('This platform has no CompressionStream');
    }
    this.usePlatform = mode === 'platform' || (mode === 'auto' && platform);
    this.pako = pako;
  }

  async #pako() {
    if (!this.pako) {
      const module = await import('pako');
      this.pako = module.default ?? module;
    }
    return this.pako;
  }

  async #throughStream(Stream, bytes) {
    const stream = new Blob([bytes]).stream().pipeThrough(new Stream('deflate'));
    return new Uint8Array(await new Response(stream).arrayBuffer());
  }

  /** @param {Uint8Array} bytes @returns {Promise<Uint8Array>} */
  async compress(bytes) {
    if (this.usePlatform) return this.#throughStream(globalThis.CompressionStream, bytes);
    return (await this.#pako()).deflate(bytes, { level: 9 });
  }

  /** Throws on anything but one complete zlib stream. */
  async decompress(bytes) {
    if (this.usePlatform) return this.#throughStream(globalThis.DecompressionStream, bytes);
    const pako = await this.#pako();
    const inflater = new pako.Inflate();
    inflater.push(bytes, true);
    if (inflater.err || !inflater.ended) throw new Error(inflater.msg || 'incomplete zlib stream');
    return inflater.result;
  }
}

/**
 * @typedef {object} Transport
 * @property {boolean} compress
 * @property {boolean} encrypt
 * @property {Uint8Array|null} key
 * @property {Zlib} zlib
 */

/** Whether values and answers travel in the hexadecimal form. */
export function hexForm(transport) {
  return transport.compress || transport.encrypt;
}

/**
 * The transport form of one value, as bytes ready for percent-encoding:
 * Windows-1252 bytes (or the given bytes), compressed, enciphered and
 * hex-encoded as the switches say. The empty value stays empty.
 * @param {string|Uint8Array} value @param {Transport} transport
 */
export async function encodeValue(value, transport) {
  let bytes = typeof value === 'string' ? toCp1252(value) : value;
  if (bytes.length === 0) return bytes;
  if (transport.compress) bytes = await transport.zlib.compress(bytes);
  if (transport.encrypt) bytes = xorCipher(bytes, transport.key);
  if (hexForm(transport)) bytes = toCp1252(hexEncode(bytes));
  return bytes;
}

/**
 * The bytes of an answer body in the hexadecimal form, decoded: hex,
 * deciphered, inflated. Throws Error with a short reason.
 * @param {Uint8Array} body @param {Transport} transport
 */
export async function decodeAnswerBytes(body, transport) {
  if (body.length === 0) return body;
  let bytes = hexDecode(body);
  if (bytes === null) throw new Error('the answer is not hexadecimal text');
  if (transport.encrypt) bytes = xorCipher(bytes, transport.key);
  if (transport.compress) {
    try {
      bytes = await transport.zlib.decompress(bytes);
    } catch (e) {
      throw new Error(`the answer does not inflate (${e.message})`);
    }
  }
  return bytes;
}

const UNRESERVED = /[A-Za-z0-9\-_.~*]/;

/** Percent-encoded bytes: letters, digits and -_.~* stay, every other byte
 * becomes %XX (also "+", which a form would read as a blank). */
export function percentEncodeBytes(bytes) {
  let text = '';
  for (const b of bytes) {
    const ch = String.fromCharCode(b);
    text += b < 0x80 && UNRESERVED.test(ch) ? ch : '%' + HEX_DIGITS[b >> 4] + HEX_DIGITS[b & 15];
  }
  return text;
}
