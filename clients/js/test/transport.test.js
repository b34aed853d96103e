// The byte-level pieces that the server tests reach only partly: the whole
// Windows-1252 table, and hexadecimal text the server may send.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';

import { fromCp1252, hexDecode, toCp1252 } from '../transport.js';

test("Windows-1252 in both directions matches Python's codec for every byte", () => {
  // Node's own TextDecoder reads "windows-1252" as Latin-1, so Python's
  // codec is the reference; the five bytes it leaves undefined stand for
  // the control characters of the same number, as on the server.
  const script =
    'import json; print(json.dumps([bytes([b]).decode("cp1252", errors="ignore") or chr(b) for b in range(256)]))';
  const reference = JSON.parse(execFileSync('/usr/bin/python3', ['-c', script], { encoding: 'utf8' }));
  for (let b = 0; b < 256; b++) {
    const text = reference[b];
    assert.equal(fromCp1252(Uint8Array.of(b)), text, `byte ${b}`);
    assert.deepEqual(toCp1252(text), Uint8Array.of(b), `character of byte ${b}`);
  }
});

test('characters outside Windows-1252 become "?"', () => {
  const CASES = [
    ['Ω', '?'],
    ['a😀b', 'a?b'], // one character beyond the BMP: one "?"
    ['\u0100€', '?\x80'],
  ];
  for (const [text, bytes] of CASES) {
    assert.deepEqual(toCp1252(text), Uint8Array.from(bytes, (c) => c.charCodeAt(0)), text);
  }
});

test('hexadecimal text: either letter case, an odd last digit ignored, anything else refused', () => {
  const CASES = [
    ['4a4B', [0x4a, 0x4b]],
    ['4A4', [0x4a]],
    ['', []],
    ['4G', null],
    [' 4', null],
  ];
  for (const [text, bytes] of CASES) {
    const decoded = hexDecode(toCp1252(text));
    assert.deepEqual(decoded === null ? null : [...decoded], bytes, text);
  }
});
