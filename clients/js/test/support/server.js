// Runs the real webserver binary for the client tests: a temporary folder
// with its own webserver.ini, a SQLite database made with sqlite3, and a
// real SMTP sink (aiosmtpd) for the mail command.
//
// VELMORA_SERVER names the binary (ctest passes the one it built).
// VELMORA_KEEP_JS_TEST keeps the folder for a look afterwards.

import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync, copyFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

export const SOURCE_DIR = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', '..');
const FIXTURE_DIR = join(dirname(fileURLToPath(import.meta.url)), '..', 'fixtures');
const PYTHON = '/usr/bin/python3'; // Debian's, which sees xlrd and aiosmtpd

/** A TCP port on 127.0.0.1 that was free a moment ago. */
export async function freePort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

async function waitFor(what, check, seconds) {
  const deadline = Date.now() + seconds * 1000;
  while (Date.now() < deadline) {
    if (check()) return;
    await sleep(25);
  }
  throw new Error(`timed out waiting for ${what}`);
}

/** SIGTERM, then SIGKILL after `seconds`; resolves with the exit code
 * (null when a signal ended the process). */
function stopChild(child, seconds = 20) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(child.exitCode);
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), seconds * 1000);
    child.once('exit', (code) => {
      clearTimeout(timer);
      resolve(code);
    });
    child.kill('SIGTERM');
  });
}

/** aiosmtpd in plain mode; each message lands in `folder` as N.eml. */
export async function startSmtpSink(folder) {
  const port = await freePort();
  const child = spawn(PYTHON, [join(SOURCE_DIR, 'tests/tools/smtp_sink.py'), String(port), folder, 'plain'], {
    stdio: 'ignore',
  });
  await waitFor('the SMTP sink', () => existsSync(join(folder, 'ready')) || child.exitCode !== null, 30);
  if (child.exitCode !== null) throw new Error('the SMTP sink did not start');
  return {
    port,
    folder,
    message: (n) => readFileSync(join(folder, `${n}.eml`), 'latin1'),
    recipients: (n) => readFileSync(join(folder, `${n}.rcpt`), 'latin1').split(/\r?\n/).filter(Boolean),
    count: () => {
      let n = 0;
      while (existsSync(join(folder, `${n + 1}.eml`))) n++;
      return n;
    },
    stop: () => stopChild(child),
  };
}

export const TEST_KEY = '0123456789abcdef0f1e2d3c4b5a69788796a5b4';

/**
 * Starts the server in a new folder that is both its working folder and its
 * HTML directory (so workbooks it writes can be downloaded), on a free
 * port, with the test database "shop" and the users of fixtures/shop.sql.
 * `settings` replace or add webserver.ini entries.
 */
export async function startServer({ settings = {} } = {}) {
  const binary = process.env.VELMORA_SERVER;
  if (!binary) throw new Error('Set VELMORA_SERVER to the webserver binary');
  const dir = mkdtempSync(join(tmpdir(), 'velmora-js-'));
  execFileSync('sqlite3', [join(dir, 'shop.db')], { input: readFileSync(join(FIXTURE_DIR, 'shop.sql')) });
  copyFileSync(join(SOURCE_DIR, 'tests/fixtures/templates/xlwt_biff8.xls'), join(dir, 'report_template.xls'));
  const sink = await startSmtpSink(join(dir, 'mail'));
  const port = await freePort();
  const values = {
    HTMLDirectory: `${dir}/`,
    Port: port,
    DatabaseCount: 1,
    DatabaseType1: 'sqlite-3',
    DatabaseName1: 'shop.db',
    UserDatabase: 'shop',
    UserTable: 'users',
    UserNameField: 'username',
    UserPasswordField: 'password',
    ApplicationCount: 0,
    DefaultCompressAndEncrypt: 'no',
    Debug: 'yes',
    TransportKey: TEST_KEY,
    SMTPServer: '127.0.0.1',
    SMTPPort: sink.port,
    ...settings,
  };
  const ini = Object.entries(values)
    .map(([name, value]) => `${name}=${value}`)
    .join('\n');
  writeFileSync(join(dir, 'webserver.ini'), ini + '\n');
  let output = '';
  const child = spawn(binary, [], { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    output += chunk;
  });
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    output += chunk;
  });
  try {
    await waitFor('the server', () => output.includes('Web Server initialized.') || child.exitCode !== null, 60);
    if (child.exitCode !== null) throw new Error(`the server ended at start-up:\n${output}`);
  } catch (e) {
    await stopChild(child);
    await sink.stop();
    throw e;
  }
  return {
    dir,
    baseUrl: `http://127.0.0.1:${port}`,
    key: TEST_KEY,
    sink,
    /** Everything the server printed so far. */
    output: () => output,
    /** Waits until `text` appears in the server's output. */
    waitForOutput: (text, seconds = 10) => waitFor(`"${text}" in the log`, () => output.includes(text), seconds),
    /** Stops the server and the sink; throws when the server did not end
     * cleanly (exit status 0, no sanitizer report). */
    async stop() {
      const code = await stopChild(child);
      await sink.stop();
      if (!process.env.VELMORA_KEEP_JS_TEST) rmSync(dir, { recursive: true, force: true });
      if (code !== 0 || /Sanitizer|runtime error:/.test(output)) {
        throw new Error(`the server ended with status ${code}:\n${output.slice(-4000)}`);
      }
    },
  };
}

/**
 * Reads a workbook with xlrd, an independent reader: every sheet's name and
 * the values of its first `rows` rows and `columns` columns (numbers as
 * numbers, texts as texts).
 */
export function readWorkbook(bytes, { rows = 12, columns = 8 } = {}) {
  const script = `
import json, sys, xlrd
book = xlrd.open_workbook(file_contents=sys.stdin.buffer.read())
rows, columns = int(sys.argv[1]), int(sys.argv[2])
sheets = []
for sheet in book.sheets():
    values = [[sheet.cell_value(r, c) for c in range(min(columns, sheet.ncols))]
              for r in range(min(rows, sheet.nrows))]
    sheets.append({"name": sheet.name, "rows": values})
json.dump({"sheets": sheets}, sys.stdout)
`;
  const out = execFileSync(PYTHON, ['-c', script, String(rows), String(columns)], { input: Buffer.from(bytes) });
  return JSON.parse(out.toString('utf8'));
}
