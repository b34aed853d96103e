// The demo front end in a real browser: Debian's chromium, headless, driven
// by playwright-core. The real server binary (VELMORA_SERVER) runs in a
// temporary folder laid out by demo/install.sh, as scripts/run.sh lays out
// the demo, with its mail going to a real SMTP server (tests/tools/
// smtp_sink.py). Each flow is clicked through once in plain transport and
// once compressed and enciphered; the results are checked where they end
// up: workbooks read by xlrd, the database by sqlite3, the mail as the SMTP
// server received it, uploaded files on disk. The page must log no error
// and no request may fail.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const SERVER = process.env.VELMORA_SERVER;
const PYTHON = '/usr/bin/python3'; // Debian's, which has xlrd and aiosmtpd
const CHROMIUM = '/usr/bin/chromium';
const COMMANDS = ['/login', '/logout', '/getxml', '/execsql', '/getuniquekey', '/getexcel',
  '/getexcelfromtemplate', '/importexcel', '/upload', '/createfile', '/email'];

let dir; // the server's folder
let baseUrl;
let transportKey;
let server;
let serverOutput = '';
let sink;
let browser;

// --------------------------------------------------------------- helpers --

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.on('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

async function waitFor(what, check, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    const result = await check();
    if (result) return result;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

function python(script, ...args) {
  return JSON.parse(execFileSync(PYTHON, ['-c', script, ...args], { encoding: 'utf8' }));
}

// Every sheet of a workbook as rows of values, read by xlrd.
function readWorkbook(file) {
  return python(`
import json, sys, xlrd
book = xlrd.open_workbook(sys.argv[1])
print(json.dumps({s.name: [s.row_values(r) for r in range(s.nrows)] for s in book.sheets()}))
`, file);
}

function query(sql) {
  return python(`
import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
print(json.dumps(db.execute(sys.argv[2]).fetchall()))
`, path.join(dir, 'demo.db'), sql);
}

// A mail the SMTP server received: its headers decoded, and its envelope.
function readMail(n) {
  const mail = python(`
import email, email.policy, json, sys
m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.default)
print(json.dumps({'from': str(m['from']), 'to': str(m['to']), 'subject': str(m['subject']),
                  'type': m.get_content_type(), 'body': m.get_content()}))
`, path.join(dir, 'mail', `${n}.eml`));
  mail.rcpt = fs.readFileSync(path.join(dir, 'mail', `${n}.rcpt`), 'utf8').trim().split('\n');
  return mail;
}

function mailCount() {
  return fs.readdirSync(path.join(dir, 'mail')).filter((name) => name.endsWith('.eml')).length;
}

// The customers as the database holds them, in id order.
function customers() {
  return query('SELECT id, name, city, balance, since FROM customers ORDER BY id')
    .map(([id, name, city, balance, since]) => ({ id, name, city, balance, since }));
}

// ------------------------------------------------------------ the server --

before(async () => {
  assert.ok(SERVER, 'VELMORA_SERVER names the webserver binary');
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-demo-'));
  execFileSync('bash', [path.join(ROOT, 'demo', 'install.sh'), dir]);

  const smtpPort = await freePort();
  sink = spawn(PYTHON, [path.join(ROOT, 'tests', 'tools', 'smtp_sink.py'), String(smtpPort),
    path.join(dir, 'mail'), 'plain'], { stdio: 'ignore' });
  await waitFor('the SMTP server', () => fs.existsSync(path.join(dir, 'mail', 'ready')));

  const port = await freePort();
  const iniPath = path.join(dir, 'webserver.ini');
  let ini = fs.readFileSync(iniPath, 'utf8');
  for (const [name, value] of [['Port', port], ['SMTPServer', '127.0.0.1'], ['SMTPPort', smtpPort]]) {
    const line = new RegExp(`^${name}=.*$`, 'm');
    ini = line.test(ini) ? ini.replace(line, `${name}=${value}`) : `${ini}${name}=${value}\n`;
  }
  fs.writeFileSync(iniPath, ini);
  transportKey = /^TransportKey=(\w+)$/m.exec(ini)[1];
  baseUrl = `http://127.0.0.1:${port}`;

  server = spawn(SERVER, [], { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
  server.stdout.on('data', (data) => { serverOutput += data; });
  server.stderr.on('data', (data) => { serverOutput += data; });
  server.exited = new Promise((resolve) => server.on('exit', (code, signal) => resolve({ code, signal })));
  await waitFor('the server to start', () => {
    if (server.exitCode !== null) throw new Error(`the server ended at start:\n${serverOutput}`);
    return serverOutput.includes('Web Server initialized.');
  });

  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    // Chromium's sandbox cannot run as root; as any other user it stays on.
    chromiumSandbox: process.getuid() !== 0,
    args: ['--disable-quic'],
  });
});

after(async () => {
  await browser?.close();
  if (server && server.exitCode === null) {
    server.kill('SIGTERM');
    const { code, signal } = await server.exited;
    // A clean stop: under the sanitizers a leak or fault ends it otherwise.
    assert.equal(code, 0, `the server stopped with ${code ?? signal}:\n${serverOutput.slice(-4000)}`);
  }
  sink?.kill('SIGTERM');
  if (dir && !process.env.VELMORA_KEEP_E2E) fs.rmSync(dir, { recursive: true, force: true });
});

// -------------------------------------------------------------- the page --

// A fresh page of the demo that records what must not happen: console
// errors, uncaught exceptions, failed requests and error answers. It also
// records the commands it sends.
async function openDemo() {
  const context = await browser.newContext({ acceptDownloads: true, baseURL: baseUrl });
  const page = await context.newPage();
  page.setDefaultTimeout(20000);
  page.problems = [];
  page.commands = [];
  page.on('console', (message) => {
    if (message.type() === 'error') page.problems.push(`console: ${message.text()}`);
  });
  page.on('pageerror', (error) => page.problems.push(`page error: ${error.message}`));
  page.on('requestfailed', (request) => {
    page.problems.push(`request failed: ${request.url()} ${request.failure()?.errorText}`);
  });
  page.on('request', (request) => {
    if (COMMANDS.includes(new URL(request.url()).pathname)) {
      page.commands.push({ url: request.url(), body: request.postData() ?? '',
        answer: request.response().then((response) => response.text()) });
    }
  });
  page.on('response', (response) => {
    if (response.status() >= 400) page.problems.push(`HTTP ${response.status()}: ${response.url()}`);
  });
  await page.goto('/');
  return page;
}

const status = (page) => page.locator('#status');
const field = (page, label) => page.getByLabel(label, { exact: true });
const button = (page, name) => page.getByRole('button', { name, exact: true });

// Waits for the status line to say `text`, shown as an error or not.
async function expectStatus(page, text, isError = false) {
  await page.waitForFunction(
    ([expected]) => document.getElementById('status').textContent.includes(expected), [text]);
  assert.equal(await status(page).getAttribute('class'), isError ? 'error' : '', await status(page).textContent());
}

async function tableRows(page, container) {
  return page.locator(`${container} tbody tr`).evaluateAll((rows) =>
    rows.map((row) => [...row.cells].map((cell) => cell.textContent)));
}

async function download(page, click) {
  const [file] = await Promise.all([page.waitForEvent('download'), click()]);
  const target = path.join(dir, 'downloads', `${Date.now()}-${file.suggestedFilename()}`);
  await file.saveAs(target);
  return { name: file.suggestedFilename(), path: target };
}

// Text as the server's code page writes it.
function cp1252(text) {
  const high = { '\u20ac': 0x80, '\u2013': 0x96, '\u201c': 0x93, '\u201d': 0x94 };
  return Buffer.from([...text].map((char) => high[char] ?? char.codePointAt(0)));
}

// ----------------------------------------------------------------- tests --

test('the page loads its stylesheet and labels every control', async () => {
  const page = await openDemo();
  const css = await page.request.get('/demo.css');
  assert.equal(css.headers()['content-type'], 'text/css');
  assert.equal(await page.locator('legend').first().evaluate((e) => getComputedStyle(e).fontWeight), '700');
  const unlabelled = await page.evaluate(() => [
    ...[...document.querySelectorAll('input, select, textarea')]
      .filter((control) => control.labels.length === 0 && !control.getAttribute('aria-label'))
      .map((control) => control.id || control.outerHTML),
    ...[...document.querySelectorAll('button')].filter((b) => !b.textContent.trim()).map((b) => b.outerHTML),
  ]);
  assert.deepEqual(unlabelled, []);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

// `tag` marks what each pass writes (names, file names, texts).
const MODES = [
  { name: 'plain', tag: 'plain', compress: false, encrypt: false },
  { name: 'compressed and enciphered', tag: 'secure', compress: true, encrypt: true },
];

for (const mode of MODES) {
  const { tag } = mode;
  test(`every flow in ${mode.name} transport`, async (t) => {
    const page = await openDemo();
    if (mode.compress) await field(page, 'Compress').check();
    if (mode.encrypt) {
      await field(page, 'Encrypt').check();
      await field(page, 'Transport key').fill(transportKey);
    }

    await t.test('log in', async () => {
      await field(page, 'Password').fill('wrong');
      await button(page, 'Log in').click();
      await expectStatus(page, 'Password incorrect for user demo!', true);
      assert.ok(await button(page, 'Run query').isDisabled());
      await field(page, 'Password').fill('demo');
      await button(page, 'Log in').click();
      await expectStatus(page, 'Logged in as demo.');
      assert.ok(await button(page, 'Run query').isEnabled());
    });

    await t.test('run a query and page through the rows', async () => {
      const stored = customers();
      await field(page, 'Rows per page').selectOption('2');
      await button(page, 'Run query').click();
      await expectStatus(page, `${stored.length} rows.`);
      const pages = Math.ceil(stored.length / 2);
      const seen = [];
      for (let n = 1; n <= pages; n++) {
        await page.getByText(`page ${n} of ${pages}`).waitFor();
        assert.equal(await button(page, 'Previous page').isDisabled(), n === 1);
        assert.equal(await button(page, 'Next page').isDisabled(), n === pages);
        seen.push(...await tableRows(page, '#rows'));
        if (n < pages) await button(page, 'Next page').click();
      }
      assert.deepEqual(seen.map((row) => [row[0], row[1]]), stored.map((c) => [String(c.id), c.name]));
      await button(page, 'Previous page').click();
      await page.getByText(`page ${pages - 1} of ${pages}`).waitFor();
    });

    await t.test('edit a row and add one', async () => {
      // Customer 3 as edited: quotes, a semicolon, a percent sign and
      // characters beyond ASCII must all arrive as typed.
      await field(page, 'Rows per page').selectOption('5');
      await button(page, 'Edit row 3').click();
      assert.equal(await field(page, 'Name').inputValue(), customers()[2].name);
      assert.equal(await field(page, 'Customer since').inputValue(), '2015-06-30');
      const city = `K\u00f6ln; "${tag}" 100% O'Neill`;
      await field(page, 'City').fill(city);
      await field(page, 'Balance').fill('-7.25');
      await button(page, 'Save customer').click();
      await expectStatus(page, 'Customer 3 saved.');
      assert.deepEqual(query('SELECT city, balance, since FROM customers WHERE id = 3'), [[city, -7.25, '2015-06-30']]);
      await page.getByRole('cell', { name: city }).waitFor();

      const nextId = Math.max(...customers().map((c) => c.id)) + 1;
      await button(page, 'New customer').click();
      await expectStatus(page, `New customer ${nextId}.`);
      assert.equal(await field(page, 'Id').inputValue(), String(nextId));
      await field(page, 'Name').fill(`Caf\u00e9 ${tag} \u20ac`);
      await field(page, 'City').fill('Lyon');
      await field(page, 'Balance').fill('12.5');
      await field(page, 'Customer since').fill('2024-02-29');
      await button(page, 'Save customer').click();
      await expectStatus(page, `Customer ${nextId} saved.`);
      assert.deepEqual(query(`SELECT name, city, balance, since FROM customers WHERE id = ${nextId}`),
        [[`Caf\u00e9 ${tag} \u20ac`, 'Lyon', 12.5, '2024-02-29']]);
      await page.getByText(`of ${customers().length}, page`).waitFor();
    });

    let exported;
    await t.test('export to Excel and download', async () => {
      await page.locator('#filename').fill(`customers-${tag}`);
      exported = await download(page, () => button(page, 'Export to Excel').click());
      assert.equal(exported.name, `customers-${tag}.xls`);
      await expectStatus(page, `customers-${tag}.xls.`);
      const sheet = readWorkbook(exported.path).Data;
      const stored = customers();
      assert.deepEqual(sheet[0], ['id', 'name', 'city', 'balance', 'since']);
      assert.deepEqual(sheet.slice(1).map((row) => [row[0], row[1], row[2]]),
        stored.map((c) => [String(c.id), c.name, c.city]));
    });

    await t.test('fill a template and download it', async () => {
      await page.locator('#template-filename').fill(`balances-${tag}`);
      const filled = await download(page, () => button(page, 'Fill and download').click());
      assert.equal(filled.name, `balances-${tag}.xls`);
      assert.ok(fs.existsSync(path.join(dir, 'Excel', 'reports', `balances-${tag}.xls`)));
      const sheet = readWorkbook(filled.path).Customers;
      const stored = customers();
      assert.equal(sheet[0][0], 'Customer balances');
      assert.match(sheet[0][6], /^\d{4}-\d{2}-\d{2}$/); // Printed, written once
      assert.deepEqual(sheet[2].slice(0, 4), ['Customer', 'City', 'Balance', 'Customer since']);
      // Value is a numeric column: its cells hold numbers.
      assert.deepEqual(sheet.slice(3, 3 + stored.length).map((row) => [row[0], row[1], row[2]]),
        stored.map((c) => [c.name, c.city, c.balance]));
      assert.equal(sheet.slice(3 + stored.length).flat().filter((v) => v !== '').length, 0);
    });

    await t.test('upload a workbook and show its rows', async () => {
      await field(page, 'Workbook (.xls)').setInputFiles(exported.path);
      await button(page, 'Import').click();
      const stored = customers();
      await expectStatus(page, `Imported ${stored.length} rows from`);
      assert.deepEqual(await page.locator('#imported thead th').allTextContents(),
        ['id', 'name', 'city', 'balance', 'since']);
      assert.deepEqual((await tableRows(page, '#imported')).map((row) => [row[0], row[1], row[2]]),
        stored.map((c) => [String(c.id), c.name, c.city]));
    });

    await t.test('upload a file', async () => {
      const bytes = Buffer.from([...Array(256).keys(), 13, 10, 45, 45]);
      const name = `data ${tag} \u00e9.bin`;
      await field(page, 'File').setInputFiles({ name, mimeType: 'application/octet-stream', buffer: bytes });
      await field(page, 'Folder').fill('uploads/demo');
      await button(page, 'Upload').click();
      await expectStatus(page, `Uploaded ${name}.`);
      assert.deepEqual(fs.readFileSync(path.join(dir, 'uploads', 'demo', name)), bytes);
      // The page links to the stored file, which the server hands out.
      const link = page.getByRole('link', { name: `uploads/demo/${name}` });
      const served = await page.request.get(await link.getAttribute('href'));
      assert.deepEqual(await served.body(), bytes);
    });

    await t.test('create a file download', async () => {
      const content = `Gr\u00fc\u00dfe \u2013 \u201c${tag}\u201d 100% \u20ac\nline 2`;
      await field(page, 'File name').fill(`notes-${tag}.txt`);
      await field(page, 'Content').fill(content);
      const file = await download(page, () => button(page, 'Create and download').click());
      assert.equal(file.name, `notes-${tag}.txt`);
      assert.deepEqual(fs.readFileSync(file.path), cp1252(content));
      await expectStatus(page, `Created notes-${tag}.txt (text/plain, `);
    });

    await t.test('send a mail', async () => {
      const before = mailCount();
      const html = mode.encrypt;
      await field(page, 'To').fill('alice@example.com, bob@example.com');
      await field(page, 'Subject').fill(`Report ${tag} \u2013 Gr\u00fc\u00dfe`);
      await field(page, 'Format').selectOption(html ? 'html' : 'text');
      await field(page, 'Message').fill(html ? '<p>Hello <b>Bob</b> \u00e9</p>' : 'Hello Bob\nsecond line \u00e9');
      await button(page, 'Send').click();
      await expectStatus(page, 'Email sent');
      await waitFor('the mail', () => mailCount() > before, 20000);
      const mail = readMail(before + 1);
      assert.deepEqual(mail.rcpt, ['alice@example.com', 'bob@example.com']);
      assert.equal(mail.from, 'demo@example.com');
      assert.equal(mail.subject, `Report ${tag} \u2013 Gr\u00fc\u00dfe`);
      assert.equal(mail.type, html ? 'text/html' : 'text/plain');
      assert.equal(mail.body.replace(/\r\n/g, '\n').trimEnd(),
        html ? '<p>Hello <b>Bob</b> \u00e9</p>' : 'Hello Bob\nsecond line \u00e9');
    });

    await t.test('log out', async () => {
      await button(page, 'Log out').click();
      await expectStatus(page, 'Logged out.');
      assert.ok(await button(page, 'Run query').isDisabled());
      assert.equal(await page.locator('#rows tr').count(), 0);
      // The server has ended the login too: the session's cookie no longer
      // opens a query.
      const answer = await page.request.post('/getxml', { form: { database: 'demo', sql: 'SELECT 1' } });
      assert.match(await answer.text(), /<status>401<\/status>/);
    });

    await t.test('every command travelled as switched', async () => {
      const used = new Set(page.commands.map((c) => new URL(c.url).pathname));
      assert.deepEqual(COMMANDS.filter((c) => !used.has(c)), []);
      for (const command of page.commands) {
        const switches = new URL(command.url).search + '&' + command.body;
        const where = `${command.url} ${command.body.slice(0, 200)}`;
        assert.equal(/\bcompress=yes\b/i.test(switches), mode.compress, where);
        assert.equal(/\bencrypt=yes\b/i.test(switches), mode.encrypt, where);
        // Answers other than the created file travel hex-encoded.
        if (mode.encrypt && new URL(command.url).pathname !== '/createfile') {
          assert.match(await command.answer, /^[0-9A-F]+$/, where);
        }
      }
      const login = page.commands.findLast((c) => c.url.endsWith('/login'));
      assert.equal(/password=demo\b/.test(login.body), !mode.encrypt);
    });

    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
}
