// Velmora Web Server client: one ES module for browsers and Node.js (18+).
//
// Every command of the server is a method of VelmoraClient that returns a
// promise. It resolves with the parsed answer and rejects with a
// VelmoraError that carries the answer's status, its message and the HTTP
// status. Texts travel as Windows-1252 bytes; values and answers can travel
// compressed, enciphered or both, per client or per call.
//
// Usage:
//   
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
    throw new Error('not implemented yet');
  }

  /** The session id in use: the one the last login reported, or in 'field'
   * mode the id that is sent. '' before any login in 'cookie' mode.
   * @type {string} */
  get session() {
    return '';
  }

  /**
   * /login. Resolves when the user is logged in; a refused login rejects
   * with status "0" ("User x not found!", "Password incorrect for user x!").
   * @param {string} user
   * @param {string} password
   * @param {CallOptions & {applicationName?: string}} [options]
   * @returns {Promise<{status: '1', user: string, session: string}>}
   */
  async login(user, password, options = {}) {}

  /**
   * /logout. Rejects with status "400" when the session is not logged in.
   * @param {CallOptions} [options]
   * @returns {Promise<{status: 'Logged out', statusCode: string}>}
   */
  async logout(options = {}) {}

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
  async getXml(database, sql, options = {}) {}

  /**
   * /execsql: runs a statement that returns no rows.
   * @param {string} database
   * @param {string} sql
   * @param {CallOptions & {rawSql?: boolean}} [options]
   * @returns {Promise<Envelope>} {status: "200", message: "Command successfully executed"}
   */
  async execSql(database, sql, options = {}) {}

  /**
   * /getuniquekey: a key value not yet used in the table (one more than the
   * maximum for integer keys, else 10 random letters and digits).
   * @param {string} database
   * @param {string} table
   * @param {string} keyField
   * @param {CallOptions} [options]
   * @returns {Promise<string>}
   */
  async getUniqueKey(database, table, keyField, options = {}) {}

  /**
   * /getexcel: exports a query to a new workbook on the server.
   * @param {string} database
   * @param {string} sql
   * @param {CallOptions & {filename?: string, rawSql?: boolean}} [options]
   *   filename: the workbook's name without ".xls" (default: the session id)
   * @returns {Promise<FileResult>}
   */
  async getExcel(database, sql, options = {}) {}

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
  async getExcelFromTemplate(database, sql, options) {}

  /**
   * /importexcel: the first sheet of an .xls workbook as rows (row 1 gives
   * the column names).
   * @param {FileData} file
   * @param {CallOptions & {fileName?: string}} [options]
   * @returns {Promise<RowSet>}
   */
  async importExcel(file, options = {}) {}

  /**
   * /upload: stores a file under the server's working folder.
   * @param {FileData} file
   * @param {CallOptions & {folder?: string, filename?: string}} [options]
   *   filename defaults to the File's name
   * @returns {Promise<{status: 'Upload successful'}>}
   */
  async upload(file, options = {}) {}

  /**
   * /createfile: the server answers the content with the MIME type of the
   * file name (a download made on the server's side).
   * @param {string} filename
   * @param {string|Uint8Array} content text (Windows-1252) or bytes
   * @param {CallOptions} [options]
   * @returns {Promise<{bytes: Uint8Array, contentType: string, blob: Blob}>}
   */
  async createFile(filename, content, options = {}) {}

  /**
   * /email: the server sends one mail. The server answers "Email sent"
   * whatever happened; failures show only in its log.
   * @param {{sender: string, recipient: string, subject?: string,
   *   body?: string, format?: 'html'|'text'|string}} mail
   *   recipient: addresses separated by commas
   * @param {CallOptions} [options]
   * @returns {Promise<Envelope>} {status: "200", message: "Email sent"}
   */
  async email(mail, options = {}) {}

  /**
   * Downloads a file the server serves (e.g. a FileResult's url or filePath).
   * @param {string|FileResult} path
   * @param {{signal?: AbortSignal}} [options]
   * @returns {Promise<Uint8Array>}
   */
  async download(path, options = {}) {}
}
