// Velmora Web Server client: one ES module for browsers and Node.js (18+).
//
// Every command of the server is a method of VelmoraClient that returns a
// promise. It resolves with the parsed answer and rejects with a
// VelmoraError that carries the answer's status, its message and the HTTP
// status. Texts travel as Windows-1252 bytes; values and answers can travel
// compressed, enciphered or both, per client or per call.
//
// Usage:
//   import { VelmoraClient } from './velmora.js';
//   const client = new VelmoraClient({ baseUrl: 'http://127.0.0.1:8080' });
//   await client.login('alice', 'secret');
//   const { columns, rows } = await client.getXml('demo', 'select * from items');

import {
  Zlib,
  decodeAnswerBytes,
  encodeValue,
  fromCp1252,
  hexForm,
  parseKey,
  percentEncodeBytes,
  toCp1252,
} from './transport.js';
import { parseEnvelope, parseListData, recordsToRows } from './answers.js';

const COOKIE_NAME = 'IDHTTPSESSIONID';
const FORM_TYPE = 'application/x-www-form-urlencoded';
const SESSION_ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';

function randomText(length, alphabet) {
  const values = new Uint32Array(length);
  if (globalThis.crypto?.getRandomValues) {
    globalThis.crypto.getRandomValues(values);
  } else {
    for (let i = 0; i < length; i++) values[i] = Math.floor(Math.random() * 0x100000000);
  }
  let text = '';
  for (const v of values) text += alphabet[v % alphabet.length];
  return text;
}

/** The bytes of a File, Blob, Buffer, typed array, ArrayBuffer or string. */
async function bytesOf(data) {
  if (typeof data === 'string') return toCp1252(data);
  if (data instanceof Uint8Array) return data;
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (data && typeof data.arrayBuffer === 'function') return new Uint8Array(await data.arrayBuffer());
  throw new TypeError('A file must be a Blob, a Buffer or typed array, an ArrayBuffer or a string');
}

function concatBytes(parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

// The server undoes "%25", "%26" and "%3B" in a statement after cutting it
// at its first ";": escaping "%" and ";" lets any statement through that
// does not itself hold "%26" or "%3B".
function prepareSql(sql, transport, raw) {
  if (raw) return sql;
  let text = sql.replace(/%/g, '%25').replace(/;/g, '%3B');
  // The plain form of the statement is read line by line: a line break
  // would end it.
  if (!hexForm(transport)) text = text.replace(/\r\n|\r|\n/g, ' ');
  return text;
}

/**
 * The error every method rejects with.
 *
 * - An answer envelope with a failure status ("0" for a refused login, "400",
 *   "401", "404"): `status` is that text and `message` the envelope's error
 *   text, for example status "401" with "User not authorized".
 * - An HTTP status other than 200 (an unknown path, a refused file):
 *   `status` is null, `httpStatus` says which, `message` is the body text.
 * - An answer that cannot be decoded (for example enciphered with another
 *   key) or that has an unexpected form: `status` is null, `code` is
 *   "TRANSPORT".
 * - A network failure: `status` is null, `httpStatus` 0, `code` "NETWORK",
 *   `cause` the underlying error.
 */
export class VelmoraError extends Error {
  /**
   * @param {string} message
   * @param {object} details
   * @param {string|null} [details.status] the envelope's status text
   * @param {number} [details.httpStatus] the HTTP status (0: no answer)
   * @param {string} [details.command] the path, for example "/getxml"
   * @param {string} [details.body] the answer as decoded text ("" when none)
   * @param {'ENVELOPE'|'HTTP'|'TRANSPORT'|'NETWORK'} [details.code]
   * @param {unknown} [details.cause]
   */
  constructor(message, details = {}) {
    super(message, details.cause === undefined ? undefined : { cause: details.cause });
    this.name = 'VelmoraError';
    /** @type {string|null} */
    this.status = details.status ?? null;
    /** @type {number} */
    this.httpStatus = details.httpStatus ?? 0;
    /** @type {string} */
    this.command = details.command ?? '';
    /** @type {string} */
    this.body = details.body ?? '';
    /** @type {'ENVELOPE'|'HTTP'|'TRANSPORT'|'NETWORK'} */
    this.code = details.code ?? (this.status !== null ? 'ENVELOPE' : 'HTTP');
  }
}

/**
 * How values and answers travel. Unset fields fall back to the client's.
 * @typedef {object} TransportOptions
 * @property {boolean} [compress] one zlib stream per value and answer
 * @property {boolean} [encrypt] enciphered with the transport key
 * @property {string|Uint8Array} [key] the server's transport key: 40
 *   hexadecimal digits or 20 bytes; required when encrypt is on
 */

/**
 * Options of one call: the transport options plus these.
 * @typedef {TransportOptions & {
 *   id?: string,
 *   signal?: AbortSignal,
 * }} CallOptions
 * `id` is the request id (it keys the request's pooled database connection
 * and names the stored file of importExcel); without one the server draws a
 * random number.
 */

/**
 * @typedef {object} ClientOptions
 * @property {string} [baseUrl] where the server is, e.g.
 *   "http://127.0.0.1:8080". In a browser the default is the page's own
 *   server (relative paths); in Node.js it is required.
 * @property {'cookie'|'field'} [sessionMode='cookie'] how the session
 *   travels: the server's session cookie (in Node.js the client keeps it
 *   itself), or the "session" field sent with every request.
 * @property {string} [session] the session id used in 'field' mode; when
 *   none is given a random id of 15 letters and digits is drawn.
 * @property {boolean} [compress=false] default for every call
 * @property {boolean} [encrypt=false] default for every call
 * @property {string|Uint8Array} [key] the transport key (see TransportOptions)
 * @property {boolean} [defaultCompressAndEncrypt=false] set when the server
 *   runs with DefaultCompressAndEncrypt on: everything then travels
 *   compressed and enciphered whatever the call says.
 * @property {'auto'|'platform'|'pako'} [zlib='auto'] which zlib to use:
 *   the platform's CompressionStream/DecompressionStream, or pako; 'auto'
 *   takes the platform's when it exists.
 * @property {object} [pako] the pako module, for 'pako' (or 'auto' without
 *   platform streams); when absent it is imported as "pako".
 * @property {typeof fetch} [fetch] the fetch function (default: the global)
 */

/**
 * The rows of /getxml and /importexcel.
 * @typedef {object} RowSet
 * @property {string[]} columns the column names, in the server's order
 * @property {Array<Record<string,string>>} rows one object per row, keys in
 *   column order, values as text (NULL and empty both give ""). Objects have
 *   no prototype, so any column name is a plain key; of two columns with
 *   the same name the later one's value stands.
 * @property {string[][]} records the same rows as arrays in column order
 *   (duplicate column names keep both values)
 */

/**
 * A workbook the server wrote.
 * @typedef {object} FileResult
 * @property {string} status "200"
 * @property {string} filePath the path as the server reports it, e.g.
 *   "Excel\\K3J...\\report.xls" (backslashes)
 * @property {string} url an address to download it from, when the server's
 *   HTML directory is its working folder (as in the demo)
 */

/**
 * An answer envelope: its child elements as texts.
 * @typedef {{status: string} & Record<string,string>} Envelope
 */

/** @typedef {Blob|ArrayBuffer|ArrayBufferView|string} FileData
 * A file's bytes: a File or Blob, a Node.js Buffer, a Uint8Array or other
 * view, an ArrayBuffer, or a string (sent as Windows-1252 bytes). */

export class VelmoraClient {
  /** @param {ClientOptions} [options] */
  constructor(options = {}) {
    const fetchFunction = options.fetch ?? globalThis.fetch;
    if (typeof fetchFunction !== 'function') throw new TypeError('No fetch function');
    this.#fetch = fetchFunction.bind(globalThis);
    let baseUrl = options.baseUrl;
    if (baseUrl === undefined) {
      if (typeof globalThis.location === 'undefined') {
        throw new TypeError('baseUrl is required outside a browser');
      }
      baseUrl = '';
    }
    this.#baseUrl = String(baseUrl).replace(/\/+$/, '');
    this.#sessionMode = options.sessionMode ?? 'cookie';
    if (this.#sessionMode !== 'cookie' && this.#sessionMode !== 'field') {
      throw new TypeError(`Unknown session mode: ${this.#sessionMode}`);
    }
    this.#session =
      this.#sessionMode === 'field' ? options.session || randomText(15, SESSION_ALPHABET) : '';
    this.#compress = Boolean(options.compress);
    this.#encrypt = Boolean(options.encrypt);
    this.#key = options.key === undefined || options.key === null ? null : parseKey(options.key);
    this.#byDefault = Boolean(options.defaultCompressAndEncrypt);
    this.#zlib = new Zlib(options.zlib ?? 'auto', options.pako);
  }

  #fetch;
  #baseUrl;
  #sessionMode;
  #session;
  #cookie = null; // the session cookie's value, kept where the platform lets us see it
  #compress;
  #encrypt;
  #key;
  #byDefault;
  #zlib;

  /** The transport of one call: the client's switches overridden by the
   * call's. */
  #transport(options) {
    const compress = this.#byDefault || (options.compress ?? this.#compress);
    const encrypt = this.#byDefault || (options.encrypt ?? this.#encrypt);
    const key = options.key !== undefined && options.key !== null ? parseKey(options.key) : this.#key;
    if (encrypt && !key) throw new TypeError('Encryption needs the transport key');
    return { compress: Boolean(compress), encrypt: Boolean(encrypt), key, zlib: this.#zlib };
  }

  /** The request's own fields: session (field mode), id and the switches,
   * sent as they are. */
  #commonFields(transport, options) {
    const fields = [];
    if (this.#sessionMode === 'field') fields.push(['session', toCp1252(this.#session)]);
    if (options.id !== undefined && options.id !== null && options.id !== '') {
      fields.push(['id', toCp1252(String(options.id))]);
    }
    // With the server's default on, the switches say nothing; sending them
    // does no harm either.
    if (transport.compress) fields.push(['compress', toCp1252('yes')]);
    if (transport.encrypt) fields.push(['encrypt', toCp1252('yes')]);
    return fields;
  }

  /** Values in their transport form; undefined values are left out. */
  async #encodeFields(values, transport) {
    const fields = [];
    for (const [name, value] of values) {
      if (value === undefined || value === null) continue;
      fields.push([name, await encodeValue(value instanceof Uint8Array ? value : String(value), transport)]);
    }
    return fields;
  }

  static #formText(fields) {
    return fields.map(([name, bytes]) => `${name}=${percentEncodeBytes(bytes)}`).join('&');
  }

  /**
   * Sends one command and answers {httpStatus, contentType, bytes}. Rejects
   * with VelmoraError for no answer or an HTTP status other than 200.
   */
  async #send(command, { form, query, multipart, signal }) {
    let url = this.#baseUrl + command;
    if (query && query.length > 0) url += '?' + VelmoraClient.#formText(query);
    const headers = {};
    let body;
    if (multipart) {
      headers['Content-Type'] = `multipart/form-data; boundary=${multipart.boundary}`;
      body = multipart.body;
    } else {
      headers['Content-Type'] = FORM_TYPE;
      body = VelmoraClient.#formText(form ?? []);
    }
    return this.#fetchBytes(command, url, { method: 'POST', headers, body, signal });
  }

  /** fetch with the session cookie (where we keep it); answers
   * {contentType, bytes} for HTTP status 200, else rejects. */
  async #fetchBytes(command, url, init) {
    const headers = { ...init.headers };
    if (this.#sessionMode === 'cookie' && this.#cookie !== null) {
      headers.Cookie = `${COOKIE_NAME}=${this.#cookie}`;
    }
    let response;
    try {
      response = await this.#fetch(url, { ...init, headers, credentials: 'same-origin' });
    } catch (e) {
      throw new VelmoraError(`${command}: no answer (${e.message})`, {
        httpStatus: 0,
        command,
        code: 'NETWORK',
        cause: e,
      });
    }
    this.#keepCookie(response);
    const bytes = new Uint8Array(await response.arrayBuffer());
    if (response.status !== 200) {
      const text = fromCp1252(bytes);
      throw new VelmoraError(text || `${command}: HTTP status ${response.status}`, {
        httpStatus: response.status,
        command,
        body: text,
        code: 'HTTP',
      });
    }
    return { contentType: response.headers.get('content-type') ?? '', bytes };
  }

  #keepCookie(response) {
    if (this.#sessionMode !== 'cookie') return;
    const headers = response.headers;
    const values =
      typeof headers.getSetCookie === 'function'
        ? headers.getSetCookie()
        : [headers.get('set-cookie') ?? ''];
    for (const value of values) {
      const match = new RegExp(`(?:^|[,;]\\s*)${COOKIE_NAME}=([^;,\\s]*)`).exec(value);
      if (match) this.#cookie = match[1];
    }
  }

  /** The answer as text: decoded from its transport form when the call
   * asked for one and the answer is in it (the server's answer for an
   * error that escaped a command is always plain). */
  async #answerText(command, bytes, transport) {
    if (!hexForm(transport) || bytes.length === 0 || bytes[0] === 0x3c /* "<" */) {
      return fromCp1252(bytes);
    }
    try {
      return fromCp1252(await decodeAnswerBytes(bytes, transport));
    } catch (e) {
      throw new VelmoraError(`${command}: ${e.message}`, {
        httpStatus: 200,
        command,
        body: fromCp1252(bytes),
        code: 'TRANSPORT',
      });
    }
  }

  /** The call's answer text, after sending `values` (pairs of name and
   * text or bytes) in their transport form. */
  async #command(command, values, options) {
    const transport = this.#transport(options);
    const form = [
      ...this.#commonFields(transport, options),
      ...(await this.#encodeFields(values, transport)),
    ];
    const { bytes } = await this.#send(command, { form, signal: options.signal });
    return this.#answerText(command, bytes, transport);
  }

  /** #command for the commands that run a statement: `sql` goes with the
   * other values, prepared for the server's statement rules. */
  async #statementCommand(command, values, sql, options) {
    const transport = this.#transport(options);
    return this.#command(command, [...values, ['sql', prepareSql(sql, transport, options.rawSql)]], options);
  }

  static #unexpected(command, text) {
    const hint = text.length > 0 && text[0] !== '<' ? ' (is the transport key the server\'s?)' : '';
    return new VelmoraError(`${command}: unexpected answer${hint}`, {
      httpStatus: 200,
      command,
      body: text,
      code: 'TRANSPORT',
    });
  }

  /** The envelope of `text` when its status is `okStatus`; otherwise the
   * rejection the envelope stands for. */
  static #envelope(command, text, okStatus) {
    const envelope = parseEnvelope(text);
    if (envelope === null) throw VelmoraClient.#unexpected(command, text);
    if (envelope.status !== okStatus) {
      throw new VelmoraError(envelope.error ?? envelope.status, {
        status: envelope.status,
        httpStatus: 200,
        command,
        body: text,
      });
    }
    return envelope;
  }

  static #rowSet(command, text, keepEmptyRecord) {
    const list = parseListData(text);
    if (list === null) {
      VelmoraClient.#envelope(command, text, null);
      throw VelmoraClient.#unexpected(command, text);
    }
    let { columns, records } = list;
    if (
      !keepEmptyRecord &&
      records.length === 1 &&
      records[0].every((value) => value === '')
    ) {
      records = [];
    }
    return { columns, rows: recordsToRows(columns, records), records };
  }

  /** The address of a file under the HTML directory from a path with "\\"
   * or "/" between its parts. */
  #fileUrl(path) {
    const segments = path.split(/[\\/]+/).filter((s) => s.length > 0);
    return this.#baseUrl + '/' + segments.map((s) => percentEncodeBytes(toCp1252(s))).join('/');
  }

  #fileResult(envelope) {
    const filePath = envelope.filepath ?? '';
    return { status: envelope.status, filePath, url: this.#fileUrl(filePath) };
  }

  /** A multipart body whose file part the server finds: its header ends
   * with "Content-Type: application/octet-stream" and a blank line. */
  static #multipart(bytes, fileName) {
    const boundary = '----VelmoraBoundary' + randomText(24, SESSION_ALPHABET);
    const safeName = fileName.replace(/["\r\n\\]/g, '_');
    const head = toCp1252(
      `--${boundary}\r\n` +
        `Content-Disposition: form-data; name="file"; filename="${safeName}"\r\n` +
        'Content-Type: application/octet-stream\r\n\r\n',
    );
    const tail = toCp1252(`\r\n--${boundary}--\r\n`);
    return { boundary, body: concatBytes([head, bytes, tail]) };
  }

  /** Sends a file in a multipart body; the values travel in the query. */
  async #fileCommand(command, file, values, options) {
    const transport = this.#transport(options);
    const bytes = await bytesOf(file);
    const query = [
      ...this.#commonFields(transport, options),
      ...(await this.#encodeFields(values, transport)),
    ];
    const fileName = options.fileName ?? (typeof file?.name === 'string' ? file.name : 'file');
    const answer = await this.#send(command, {
      query,
      multipart: VelmoraClient.#multipart(bytes, fileName),
      signal: options.signal,
    });
    return this.#answerText(command, answer.bytes, transport);
  }

  /** The session id in use: the one the last login reported, or in 'field'
   * mode the id that is sent. '' before any login in 'cookie' mode.
   * @type {string} */
  get session() {
    return this.#session;
  }

  /**
   * /login. Resolves when the user is logged in; a refused login rejects
   * with status "0" ("User x not found!", "Password incorrect for user x!").
   * @param {string} user
   * @param {string} password
   * @param {CallOptions & {applicationName?: string}} [options]
   * @returns {Promise<{status: '1', user: string, session: string}>}
   */
  async login(user, password, options = {}) {
    const text = await this.#command(
      '/login',
      [
        ['user', user],
        ['password', password],
        ['applicationname', options.applicationName],
      ],
      options,
    );
    const envelope = VelmoraClient.#envelope('/login', text, '1');
    this.#session = envelope.session ?? this.#session;
    return envelope;
  }

  /**
   * /logout. Rejects with status "400" when the session is not logged in.
   * @param {CallOptions} [options]
   * @returns {Promise<{status: 'Logged out', statusCode: string}>}
   */
  async logout(options = {}) {
    const text = await this.#command('/logout', [], options);
    return VelmoraClient.#envelope('/logout', text, 'Logged out');
  }

  /**
   * /getxml: runs a query. The statement arrives as written: ";" and "%"
   * are escaped for the server (unless `rawSql`), so only the server's own
   * rules apply (one statement; "drop "/"alter " refused). A result with no
   * rows gives `rows` [] (the server sends one record of empty values then;
   * `keepEmptyRecord` keeps it).
   * @param {string} database the configured database name
   * @param {string} sql
   * @param {CallOptions & {rawSql?: boolean, keepEmptyRecord?: boolean}} [options]
   * @returns {Promise<RowSet>}
   */
  async getXml(database, sql, options = {}) {
    const text = await this.#statementCommand('/getxml', [['database', database]], sql, options);
    return VelmoraClient.#rowSet('/getxml', text, options.keepEmptyRecord);
  }

  /**
   * /execsql: runs a statement that returns no rows.
   * @param {string} database
   * @param {string} sql
   * @param {CallOptions & {rawSql?: boolean}} [options]
   * @returns {Promise<Envelope>} {status: "200", message: "Command successfully executed"}
   */
  async execSql(database, sql, options = {}) {
    const text = await this.#statementCommand('/execsql', [['database', database]], sql, options);
    return VelmoraClient.#envelope('/execsql', text, '200');
  }

  /**
   * /getuniquekey: a key value not yet used in the table (one more than the
   * maximum for integer keys, else 10 random letters and digits).
   * @param {string} database
   * @param {string} table
   * @param {string} keyField
   * @param {CallOptions} [options]
   * @returns {Promise<string>}
   */
  async getUniqueKey(database, table, keyField, options = {}) {
    const text = await this.#command(
      '/getuniquekey',
      [
        ['database', database],
        ['table', table],
        ['keyfield', keyField],
      ],
      options,
    );
    const match = /^<key>([^<]*)<\/key>$/.exec(text);
    if (match) return match[1];
    VelmoraClient.#envelope('/getuniquekey', text, null);
    throw VelmoraClient.#unexpected('/getuniquekey', text);
  }

  /**
   * /getexcel: exports a query to a new workbook on the server.
   * @param {string} database
   * @param {string} sql
   * @param {CallOptions & {filename?: string, rawSql?: boolean}} [options]
   *   filename: the workbook's name without ".xls" (default: the session id)
   * @returns {Promise<FileResult>}
   */
  async getExcel(database, sql, options = {}) {
    const text = await this.#statementCommand(
      '/getexcel',
      [
        ['database', database],
        ['filename', options.filename],
      ],
      sql,
      options,
    );
    return this.#fileResult(VelmoraClient.#envelope('/getexcel', text, '200'));
  }

  /**
   * /getexcelfromtemplate: fills a copy of a template workbook.
   * @param {string} database
   * @param {string} sql
   * @param {CallOptions & {
   *   templateFileName: string, folder?: string, filename?: string,
   *   fixedFields?: string, rawSql?: boolean}} options
   *   templateFileName: relative to the server's working folder; folder: a
   *   folder under "Excel"; fixedFields: the columns written once
   * @returns {Promise<FileResult>}
   */
  async getExcelFromTemplate(database, sql, options) {
    const text = await this.#statementCommand(
      '/getexcelfromtemplate',
      [
        ['database', database],
        ['folder', options.folder],
        ['filename', options.filename],
        ['templatefilename', options.templateFileName],
        ['fixedfields', options.fixedFields],
      ],
      sql,
      options,
    );
    return this.#fileResult(VelmoraClient.#envelope('/getexcelfromtemplate', text, '200'));
  }

  /**
   * /importexcel: the first sheet of an .xls workbook as rows (row 1 gives
   * the column names).
   * @param {FileData} file
   * @param {CallOptions & {fileName?: string}} [options]
   * @returns {Promise<RowSet>}
   */
  async importExcel(file, options = {}) {
    const text = await this.#fileCommand('/importexcel', file, [], options);
    return VelmoraClient.#rowSet('/importexcel', text, true);
  }

  /**
   * /upload: stores a file under the server's working folder.
   * @param {FileData} file
   * @param {CallOptions & {folder?: string, filename?: string}} [options]
   *   filename defaults to the File's name
   * @returns {Promise<{status: 'Upload successful'}>}
   */
  async upload(file, options = {}) {
    const filename = options.filename ?? (typeof file?.name === 'string' ? file.name : undefined);
    if (!filename) throw new TypeError('upload needs a file name');
    const text = await this.#fileCommand(
      '/upload',
      file,
      [
        ['folder', options.folder],
        ['filename', filename],
      ],
      { fileName: filename, ...options },
    );
    return VelmoraClient.#envelope('/upload', text, 'Upload successful');
  }

  /**
   * /createfile: the server answers the content with the MIME type of the
   * file name (a download made on the server's side).
   * @param {string} filename
   * @param {string|Uint8Array} content text (Windows-1252) or bytes
   * @param {CallOptions} [options]
   * @returns {Promise<{bytes: Uint8Array, contentType: string, blob: Blob}>}
   */
  async createFile(filename, content, options = {}) {
    const transport = this.#transport(options);
    const form = [
      ...this.#commonFields(transport, options),
      ...(await this.#encodeFields(
        [
          ['filename', filename],
          ['filecontent', typeof content === 'string' ? content : await bytesOf(content)],
        ],
        transport,
      )),
    ];
    const { contentType, bytes } = await this.#send('/createfile', { form, signal: options.signal });
    // The content comes back as it is; a refusal is an envelope, in the
    // transport form, under the server's default type.
    if (/^text\/html/i.test(contentType)) {
      let text = fromCp1252(bytes);
      if (hexForm(transport) && text[0] !== '<') {
        text = await this.#answerText('/createfile', bytes, transport).catch(() => '');
      }
      const envelope = parseEnvelope(text);
      if (envelope !== null && /^\d+$/.test(envelope.status) && envelope.error !== undefined) {
        VelmoraClient.#envelope('/createfile', text, null);
      }
    }
    const blob = new Blob([bytes], { type: contentType });
    return { bytes, contentType, blob };
  }

  /**
   * /email: the server sends one mail. The server answers "Email sent"
   * whatever happened; failures show only in its log.
   * @param {{sender: string, recipient: string, subject?: string,
   *   body?: string, format?: 'html'|'text'|string}} mail
   *   recipient: addresses separated by commas
   * @param {CallOptions} [options]
   * @returns {Promise<Envelope>} {status: "200", message: "Email sent"}
   */
  async email(mail, options = {}) {
    const text = await this.#command(
      '/email',
      [
        ['sender', mail.sender],
        ['recipient', mail.recipient],
        ['subject', mail.subject],
        ['body', mail.body],
        ['format', mail.format],
      ],
      options,
    );
    return VelmoraClient.#envelope('/email', text, '200');
  }

  /**
   * Downloads a file the server serves (e.g. a FileResult's url or filePath).
   * @param {string|FileResult} path
   * @param {{signal?: AbortSignal}} [options]
   * @returns {Promise<Uint8Array>}
   */
  async download(path, options = {}) {
    let url;
    if (typeof path === 'object' && path !== null) {
      url = path.url;
    } else if (/^[a-z][a-z0-9+.-]*:\/\//i.test(path)) {
      url = path;
    } else {
      url = this.#fileUrl(String(path));
    }
    const { bytes } = await this.#fetchBytes(url, url, { signal: options.signal });
    return bytes;
  }
}
