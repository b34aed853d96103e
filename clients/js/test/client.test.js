// The client against the real server: every command in every transport
// form, sessions by cookie and by field, errors, Windows-1252 texts, and
// workbooks read back by xlrd and by the server's own import.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import pako from 'pako';

import { VelmoraClient, VelmoraError } from '../velmora.js';
import { hexDecode, toCp1252, xorCipher, parseKey } from '../transport.js';
import { readWorkbook, startServer } from './support/server.js';

let server;
before(async () => {
  server = await startServer();
});
after(async () => {
  await server?.stop();
});

/** A fetch that remembers every request body and raw answer. */
function recordingFetch(exchanges) {
  return async (url, init) => {
    const response = await fetch(url, init);
    const answer = new Uint8Array(await response.clone().arrayBuffer());
    exchanges.push({ url: String(url), body: init?.body, answer });
    return response;
  };
}

function client(options = {}) {
  return new VelmoraClient({ baseUrl: server.baseUrl, key: server.key, ...options });
}

const ascii = (bytes) => Buffer.from(bytes).toString('latin1');

async function waitForMail(count) {
  const deadline = Date.now() + 10000;
  while (server.sink.count() < count && Date.now() < deadline) await sleep(25);
  assert.equal(server.sink.count(), count, 'mail arrived at the sink');
}

const TRANSPORTS = [
  { name: 'plain' },
  { name: 'compress, platform zlib', compress: true, zlib: 'platform' },
  { name: 'compress, pako', compress: true, zlib: 'pako' },
  { name: 'encrypt', encrypt: true },
  { name: 'compress and encrypt, platform zlib', compress: true, encrypt: true, zlib: 'platform' },
  { name: 'compress and encrypt, pako', compress: true, encrypt: true, zlib: 'pako' },
];

describe('every command in every transport form', () => {
  let mails = 0;
  TRANSPORTS.forEach((transport, n) => {
    test(transport.name, async () => {
      const exchanges = [];
      const { name, ...options } = transport;
      const c = client({ ...options, fetch: recordingFetch(exchanges) });
      const key = parseKey(server.key);

      // Answers travel in the transport form: compressed ones start with
      // the zlib header 78 DA; enciphered ones with "<" XOR key byte 0.
      const checkLastAnswer = () => {
        const raw = exchanges.at(-1).answer;
        if (!transport.compress && !transport.encrypt) {
          assert.equal(String.fromCharCode(raw[0]), '<');
          return;
        }
        assert.match(ascii(raw), /^[0-9A-F]+$/);
        const first = hexDecode(raw.subarray(0, 2))[0];
        const expected = transport.compress ? 0x78 : 0x3c;
        assert.equal(transport.encrypt ? first ^ key[0] : first, expected);
      };

      const login = await c.login('José', 'café€');
      assert.equal(login.status, '1');
      assert.equal(login.user, 'José');
      assert.equal(login.session, c.session);
      assert.match(c.session, /^[A-Za-z0-9]{15}$/);
      checkLastAnswer();

      // Texts in Windows-1252 both ways; ";" and "%" reach the database.
      const text = `€ é — ; 100%25 (${name})`;
      const inserted = await c.execSql('shop', `insert into notes (id, body) values (${n + 1}, '${text}')`);
      assert.deepEqual({ ...inserted }, { status: '200', message: 'Command successfully executed' });
      if (transport.compress || transport.encrypt) {
        assert.doesNotMatch(String(exchanges.at(-1).body), /insert/, 'the statement travels encoded');
      }
      const note = await c.getXml('shop', `select body from notes where id = ${n + 1}`);
      assert.deepEqual(note.columns, ['body']);
      assert.equal(note.rows[0].body, text);
      checkLastAnswer();

      // A statement over several lines; values with markup, NULLs and line breaks.
      const items = await c.getXml('shop', 'select id, name, price, note\nfrom items\norder by id');
      assert.deepEqual(items.columns, ['id', 'name', 'price', 'note']);
      assert.deepEqual(items.records, [
        ['1', 'Widget', '9.5', ''],
        ['2', 'Café €', '12.25', "a<b & 'c'"],
        ['7', 'Gadget', '-1', 'two\nlines'],
      ]);
      assert.deepEqual(Object.keys(items.rows[1]), items.columns);

      assert.equal(await c.getUniqueKey('shop', 'items', 'id'), '8');
      assert.match(await c.getUniqueKey('shop', 'codes', 'code'), /^[A-Z0-9]{10}$/);
      checkLastAnswer();

      // Export, download, read back by xlrd and by the server's import.
      const exported = await c.getExcel('shop', 'select id, name, price as Price from items order by id', {
        filename: `items€${n}`,
      });
      assert.match(exported.filePath, new RegExp(`^Excel\\\\[A-Z0-9]{30}\\\\items€${n}\\.xls$`));
      const workbook = await c.download(exported);
      const sheet = readWorkbook(workbook).sheets[0];
      assert.equal(sheet.name, 'Data');
      assert.deepEqual(sheet.rows.slice(0, 4).map((row) => row.slice(0, 3)), [
        ['id', 'name', 'Price'],
        ['1', 'Widget', 9.5],
        ['2', 'Café €', 12.25],
        ['7', 'Gadget', -1],
      ]);
      const imported = await c.importExcel(Buffer.from(workbook), { fileName: 'items.xls' });
      assert.deepEqual(imported.columns, ['id', 'name', 'Price']);
      assert.deepEqual(imported.records, [
        ['1', 'Widget', '9.5'],
        ['2', 'Café €', '12.25'],
        ['7', 'Gadget', '-1'],
      ]);
      checkLastAnswer();

      // The template's names Customer, Qty and Price on Report!A5, C5, D5.
      const filled = await c.getExcelFromTemplate(
        'shop',
        'select name as Customer, id as Qty, price as Price from items order by id',
        { templateFileName: 'report_template.xls', folder: `reports/t${n}`, filename: 'filled' },
      );
      assert.equal(filled.filePath, `Excel\\reports\\t${n}\\filled.xls`);
      const report = readWorkbook(await c.download(filled)).sheets.find((s) => s.name === 'Report');
      assert.deepEqual(report.rows.slice(4, 7).map((row) => [row[0], row[3]]), [
        ['Widget', 9.5],
        ['Café €', 12.25],
        ['Gadget', -1],
      ]);

      // Every byte value survives the upload.
      const bytes = Uint8Array.from({ length: 256 }, (_, i) => i);
      const uploaded = await c.upload(new Blob([bytes]), { folder: `up/${n}`, filename: 'bytes€.bin' });
      assert.deepEqual({ ...uploaded }, { status: 'Upload successful' });
      assert.deepEqual(new Uint8Array(readFileSync(join(server.dir, 'up', String(n), 'bytes€.bin'))), bytes);

      const made = await c.createFile('report.xls', bytes);
      assert.equal(made.contentType, 'application/excel');
      assert.deepEqual(made.bytes, bytes);
      const madeText = await c.createFile('note.txt', 'Grüße €');
      assert.deepEqual(madeText.bytes, toCp1252('Grüße €'));
      assert.equal(madeText.blob.size, 7);

      const sent = await c.email({
        sender: 'Shop <shop@example.com>',
        recipient: 'anna@example.com, bert@example.com',
        subject: `Receipt ${n}`,
        body: `<p>Grüße, ${name}</p>`,
        format: 'html',
      });
      assert.deepEqual({ ...sent }, { status: '200', message: 'Email sent' });
      mails += 1;
      await waitForMail(mails);
      const message = server.sink.message(mails);
      assert.match(message, new RegExp(`Subject: Receipt ${n}`));
      assert.deepEqual(server.sink.recipients(mails), ['anna@example.com', 'bert@example.com']);
      assert.match(message, /Content-Type: text\/html/);
      // The server sends UTF-8: "ü" and "ß" arrived as themselves.
      assert.match(message, /<p>Gr=C3=BC=C3=9Fe, /);

      const out = await c.logout();
      assert.deepEqual({ ...out }, { status: 'Logged out', statusCode: '0' });
      await assert.rejects(c.getXml('shop', 'select 1'), { status: '401' });
    });
  });
});

test("the server's compressed answer is the stream pako makes at level 9", async () => {
  const exchanges = [];
  const c = client({ compress: true, zlib: 'pako', fetch: recordingFetch(exchanges) });
  await c.login('alice', 's3cret');
  const rows = await c.getXml('shop', 'select name from items order by id');
  assert.equal(rows.rows.length, 3);
  const raw = hexDecode(exchanges.at(-1).answer);
  const again = pako.deflate(pako.inflate(raw), { level: 9 });
  assert.deepEqual(again, raw);
  // And what this client sends is what the server would have made.
  const body = new URLSearchParams(exchanges.at(-1).body);
  assert.equal(body.get('sql').slice(0, 4), '78DA');
});

test('call options override the client transport', async () => {
  const exchanges = [];
  const c = client({ fetch: recordingFetch(exchanges) });
  await c.login('alice', 's3cret');
  const both = await c.getXml('shop', 'select 1 as one', { compress: true, encrypt: true });
  assert.deepEqual(both.records, [['1']]);
  const body = new URLSearchParams(exchanges.at(-1).body);
  assert.equal(body.get('compress'), 'yes');
  assert.equal(body.get('encrypt'), 'yes');
  const plain = await c.getXml('shop', 'select 2 as two');
  assert.deepEqual(plain.records, [['2']]);
  assert.equal(new URLSearchParams(exchanges.at(-1).body).get('sql'), 'select 2 as two');
});

test('row lists: empty results, awkward column names, characters outside Windows-1252', async () => {
  const c = client();
  await c.login('alice', 's3cret');
  const none = await c.getXml('shop', 'select id, name from items where id < 0');
  assert.deepEqual(none.columns, ['id', 'name']);
  assert.deepEqual(none.rows, []);
  const kept = await c.getXml('shop', 'select id, name from items where id < 0', { keepEmptyRecord: true });
  assert.deepEqual(kept.records, [['', '']]);

  const named = await c.getXml('shop', `select 1 as "Total Value", 2 as "__proto__", 'x/y\\z|' as "a"`);
  assert.deepEqual(named.columns, ['Total Value', '__proto__', 'a']);
  assert.equal(named.rows[0]['Total Value'], '1');
  assert.equal(named.rows[0].__proto__, '2');
  assert.equal(named.rows[0].a, 'x/y\\z|');

  // Ω is no Windows-1252 character: it travels as "?".
  const outside = await c.getXml('shop', "select 'Ω€' as t");
  assert.equal(outside.rows[0].t, '?€');
});

test('form-encoding characters in values arrive as themselves', async () => {
  for (const transport of [{}, { compress: true }]) {
    const c = client(transport);
    assert.equal((await c.login('bob', 'a&b+c=d%26 e;f')).user, 'bob');
    const { rows } = await c.getXml('shop', "select 'a+b&c=d %2B' as t");
    assert.equal(rows[0].t, 'a+b&c=d %2B');
  }
});

describe('sessions', () => {
  test('by cookie: the client keeps the server cookie, another client is not logged in', async () => {
    const a = client();
    const b = client();
    const login = await a.login('alice', 's3cret');
    assert.match(login.session, /^[A-Za-z0-9]{15}$/);
    assert.deepEqual((await a.getXml('shop', 'select 1 as one')).records, [['1']]);
    await assert.rejects(b.getXml('shop', 'select 1 as one'), { status: '401', message: 'User not authorized' });
  });

  test('by field: the id is the caller’s, shared by every client that sends it', async () => {
    const a = client({ sessionMode: 'field', session: 'JsFieldSession1' });
    const same = client({ sessionMode: 'field', session: 'jsfieldsession1' });
    const other = client({ sessionMode: 'field' });
    assert.match(other.session, /^[A-Za-z0-9]{15}$/);
    const login = await a.login('alice', 's3cret');
    assert.equal(login.session, 'JsFieldSession1');
    assert.deepEqual((await same.getXml('shop', 'select 1 as one')).records, [['1']]);
    assert.deepEqual((await same.upload('x', { filename: 'field.txt' })).status, 'Upload successful');
    await assert.rejects(other.getXml('shop', 'select 1 as one'), { status: '401' });
    await same.logout();
    await assert.rejects(a.getXml('shop', 'select 1 as one'), { status: '401' });
  });
});

describe('errors', () => {
  const otherKey = 'ffeeddccbbaa99887766554433221100ffeeddcc';
  const CASES = [
    { name: 'unknown user', run: (c) => c.login('mallory', 'x'), status: '0', message: 'User mallory not found!' },
    {
      name: 'wrong password (letter case counts)',
      run: (c) => c.login('alice', 'S3cret'),
      status: '0',
      message: 'Password incorrect for user alice!',
    },
    {
      name: 'query without login',
      run: (c) => c.getXml('shop', 'select 1'),
      status: '401',
      message: 'User not authorized',
    },
    {
      name: 'upload without login',
      run: (c) => c.upload(new Uint8Array([1]), { filename: 'x.bin' }),
      status: '400',
      message: 'Error: User not logged in!',
    },
    { name: 'logout without login', run: (c) => c.logout(), status: '400', message: 'Error: User not logged in!' },
    {
      name: 'import without login, encoded answer',
      run: (c) => c.importExcel(new Uint8Array([1]), { compress: true, encrypt: true }),
      status: '400',
      message: 'Error: User not logged in!',
    },
    {
      name: 'createfile without login, encoded answer',
      run: (c) => c.createFile('a.txt', 'x', { encrypt: true }),
      status: '400',
      message: 'Error: User not logged in!',
    },
    {
      name: 'bad SQL',
      login: true,
      run: (c) => c.getXml('shop', 'select nosuchcolumn from items'),
      status: '400',
      message: /^Error: .*no such column: nosuchcolumn/,
    },
    {
      name: 'bad SQL, encoded',
      login: true,
      run: (c) => c.execSql('shop', 'update nowhere set a = 1', { compress: true, encrypt: true }),
      status: '400',
      message: /^Error: .*no such table: nowhere/,
    },
    {
      name: 'refused statement',
      login: true,
      run: (c) => c.execSql('shop', 'drop table notes'),
      status: '400',
      message: 'Error - Command is not permitted!',
    },
    {
      name: 'empty statement',
      login: true,
      run: (c) => c.getXml('shop', ''),
      status: '400',
      message: 'Error: Query must not be empty',
    },
    {
      name: 'import of a file that is no workbook',
      login: true,
      run: (c) => c.importExcel(toCp1252('not a workbook')),
      status: '404',
      message: /^Error: /,
    },
    {
      name: 'wrong key, enciphered only: the answer makes no sense',
      run: (c) => c.login('alice', 's3cret', { encrypt: true, key: otherKey }),
      code: 'TRANSPORT',
      message: /unexpected answer/,
    },
    {
      name: 'wrong key, compressed and enciphered: the server cannot inflate',
      run: (c) => c.login('alice', 's3cret', { compress: true, encrypt: true, key: otherKey }),
      status: '404',
      message: 'Error: Data error',
    },
    {
      name: 'no such file to download',
      run: (c) => c.download('Excel/none.xls'),
      code: 'HTTP',
      httpStatus: 400,
      message: 'The requested URL /Excel/none.xls was not found on this server.',
    },
  ];
  for (const c of CASES) {
    test(c.name, async () => {
      const velmora = client();
      if (c.login) await velmora.login('alice', 's3cret');
      const error = await c.run(velmora).then(
        () => assert.fail('resolved'),
        (e) => e,
      );
      assert.ok(error instanceof VelmoraError, String(error));
      assert.equal(error.status, c.status ?? null);
      assert.equal(error.code, c.code ?? 'ENVELOPE');
      assert.equal(error.httpStatus, c.httpStatus ?? 200);
      if (typeof c.message === 'string') assert.equal(error.message, c.message);
      else assert.match(error.message, c.message);
    });
  }

  test('a network failure', async () => {
    const c = new VelmoraClient({ baseUrl: 'http://127.0.0.1:1' });
    await assert.rejects(c.login('a', 'b'), { code: 'NETWORK', httpStatus: 0 });
  });

  test('encryption without a key is refused before anything is sent', async () => {
    const c = new VelmoraClient({ baseUrl: server.baseUrl });
    await assert.rejects(c.login('alice', 's3cret', { encrypt: true }), TypeError);
    assert.throws(() => new VelmoraClient({ baseUrl: server.baseUrl, key: 'abc' }), TypeError);
  });
});

test('the server serves the module with a JavaScript type', async () => {
  const { copyFileSync } = await import('node:fs');
  for (const file of ['velmora.js', 'transport.js', 'answers.js']) {
    copyFileSync(new URL(`../${file}`, import.meta.url), join(server.dir, file));
  }
  const response = await fetch(`${server.baseUrl}/velmora.js`);
  assert.equal(response.status, 200);
  // One of the types browsers accept for module scripts.
  assert.match(response.headers.get('content-type'), /^(text|application)\/(x-)?javascript/);
  await response.arrayBuffer();
});

// The cipher restarts its key for every value: two values of one request
// both start at key byte 0 (checked on what this client sends).
test('each value is enciphered from key byte 0', async () => {
  const exchanges = [];
  const c = client({ encrypt: true, fetch: recordingFetch(exchanges) });
  await c.login('alice', 's3cret');
  const body = new URLSearchParams(exchanges[0].body);
  const key = parseKey(server.key);
  assert.equal(ascii(xorCipher(hexDecode(toCp1252(body.get('user'))), key)), 'alice');
  assert.equal(ascii(xorCipher(hexDecode(toCp1252(body.get('password'))), key)), 's3cret');
});

describe('a server with DefaultCompressAndEncrypt on', () => {
  let strict;
  before(async () => {
    strict = await startServer({ settings: { DefaultCompressAndEncrypt: 'yes' } });
  });
  after(async () => {
    await strict?.stop();
  });

  test('everything travels compressed and enciphered whatever the call says', async () => {
    const c = new VelmoraClient({ baseUrl: strict.baseUrl, key: strict.key, defaultCompressAndEncrypt: true });
    await c.login('José', 'café€', { compress: false, encrypt: false });
    assert.deepEqual((await c.getXml('shop', 'select name from items where id = 2')).records, [['Café €']]);
  });

  test('a client that does not know it is answered with the decoding error', async () => {
    const c = new VelmoraClient({ baseUrl: strict.baseUrl, key: strict.key });
    await assert.rejects(c.login('alice', 's3cret'), {
      status: '404',
      message: "Error: ''$al'' is not a valid integer value",
    });
  });
});
