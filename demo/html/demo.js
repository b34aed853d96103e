// The demo front end: every command of the server through the JavaScript
// client module (velmora.js, served beside this page). The session travels
// in the server's session cookie; the transport switches and the key come
// from the Transport form and apply to each command as it is sent. The key
// is typed in by the user and kept only in its field: it is a secret of the
// deployment and never part of the page.
import { VelmoraClient, VelmoraError } from './velmora.js';
import { percentEncodeBytes, toCp1252 } from './transport.js';

const client = new VelmoraClient();
const $ = (id) => document.getElementById(id);

// ----------------------------------------------------------------- status --

function showStatus(text, isError = false) {
  const status = $('status');
  status.textContent = text;
  status.className = isError ? 'error' : '';
}

function setLoggedIn(user) {
  for (const fieldset of document.querySelectorAll('fieldset.needs-login')) {
    fieldset.disabled = !user;
  }
  $('logout').disabled = !user;
  if (!user) {
    showRows($('rows'), null);
    rowSet = null;
    updatePager();
    clearEditor();
  }
}

// Runs one action of the page: its result or error goes to the status line.
// An answer saying the session is not logged in (any more) logs the page
// out too.
async function run(action) {
  try {
    const message = await action();
    if (message) showStatus(message);
  } catch (error) {
    showStatus(describe(error), true);
    if (error instanceof VelmoraError && isLoggedOutAnswer(error)) setLoggedIn(null);
  }
}

function describe(error) {
  if (error instanceof VelmoraError) {
    return error.status !== null ? `${error.message} (status ${error.status})` : error.message;
  }
  return error && error.message ? error.message : String(error);
}

function isLoggedOutAnswer(error) {
  return error.status === '401' || /not logged in/i.test(error.message);
}

// The switches and key for one command, from the Transport form.
function transport() {
  const compress = $('compress').checked;
  const encrypt = $('encrypt').checked;
  const key = $('key').value.trim();
  if (encrypt && !/^[0-9A-Fa-f]{40}$/.test(key)) {
    throw new Error('Type the transport key (40 hexadecimal digits) to encrypt.');
  }
  return encrypt ? { compress, encrypt, key } : { compress, encrypt };
}

const database = () => $('database').value.trim();

// ------------------------------------------------------------- downloads --

// Offers a file at an address of the server (or an object URL) as a download.
function offerDownload(url, fileName) {
  const link = document.createElement('a');
  link.href = url;
  link.download = fileName;
  document.body.appendChild(link);
  link.click();
  link.remove();
}

function baseName(filePath) {
  return filePath.split(/[\\/]/).pop();
}

// The address of a file under the server's folder (its HTML directory in
// the demo): each part percent-encoded as Windows-1252 bytes, which is how
// the server reads request paths.
function fileUrl(parts) {
  return '/' + parts.filter((part) => part !== '').map((part) => percentEncodeBytes(toCp1252(part))).join('/');
}

// ------------------------------------------------------------------ rows --

// Fills `container` with a table of `rowSet`'s rows `from` up to `to`;
// `rowAction`, when given, adds a button to each row.
function showRows(container, rowSet, from = 0, to = Infinity, rowAction = null) {
  container.textContent = '';
  if (!rowSet) return;
  const table = document.createElement('table');
  const head = table.createTHead().insertRow();
  for (const column of rowSet.columns) {
    const th = document.createElement('th');
    th.scope = 'col';
    th.textContent = column;
    head.appendChild(th);
  }
  if (rowAction) {
    const th = document.createElement('th');
    th.scope = 'col';
    th.textContent = rowAction.title;
    head.appendChild(th);
  }
  const body = table.createTBody();
  rowSet.records.slice(from, to).forEach((record, i) => {
    const row = body.insertRow();
    for (const value of record) row.insertCell().textContent = value;
    if (rowAction) {
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = rowAction.label;
      button.setAttribute('aria-label', `${rowAction.label} row ${from + i + 1}`);
      button.addEventListener('click', () => rowAction.run(rowSet.rows[from + i]));
      row.insertCell().appendChild(button);
    }
  });
  container.appendChild(table);
}

function rowCount(n) {
  return `${n} row${n === 1 ? '' : 's'}`;
}

// ----------------------------------------------------------- log in/out --

$('login-form').addEventListener('submit', (event) => {
  event.preventDefault();
  run(async () => {
    setLoggedIn(null);
    const answer = await client.login($('user').value, $('password').value, transport());
    setLoggedIn(answer.user);
    return `Logged in as ${answer.user}.`;
  });
});

$('logout').addEventListener('click', () => {
  run(async () => {
    await client.logout(transport());
    setLoggedIn(null);
    return 'Logged out.';
  });
});

// ---------------------------------------------------- query and paging --

let rowSet = null; // the rows of the last query
let page = 0;

const pageSize = () => Number($('page-size').value);
const pageCount = () => Math.max(1, Math.ceil(rowSet.rows.length / pageSize()));

// The editor works on rows of the customers table: a result that has all
// of its columns gets an Edit button in each row.
const CUSTOMER_COLUMNS = ['id', 'name', 'city', 'balance', 'since'];
const isCustomerRows = (columns) => CUSTOMER_COLUMNS.every((c) => columns.includes(c));

function showPage() {
  const from = page * pageSize();
  const edit = isCustomerRows(rowSet.columns) ? { title: 'Edit', label: 'Edit', run: editCustomer } : null;
  showRows($('rows'), rowSet, from, from + pageSize(), edit);
  updatePager();
}

function updatePager() {
  const pager = $('pager');
  pager.hidden = !rowSet || rowSet.rows.length === 0;
  if (pager.hidden) return;
  const from = page * pageSize();
  const to = Math.min(from + pageSize(), rowSet.rows.length);
  $('page-info').textContent = `Rows ${from + 1} to ${to} of ${rowSet.rows.length}, page ${page + 1} of ${pageCount()}`;
  $('previous').disabled = page === 0;
  $('next').disabled = page + 1 >= pageCount();
}

async function runQuery(keepPage) {
  rowSet = await client.getXml(database(), $('sql').value, transport());
  page = keepPage ? Math.min(page, pageCount() - 1) : 0;
  showPage();
  return `${rowCount(rowSet.rows.length)}.`;
}

$('query-form').addEventListener('submit', (event) => {
  event.preventDefault();
  run(() => runQuery(false));
});

$('page-size').addEventListener('change', () => {
  if (!rowSet) return;
  page = 0;
  showPage();
});
$('previous').addEventListener('click', () => {
  page = Math.max(0, page - 1);
  showPage();
});
$('next').addEventListener('click', () => {
  page = Math.min(pageCount() - 1, page + 1);
  showPage();
});

$('export').addEventListener('click', () => {
  run(async () => {
    const file = await client.getExcel(database(), $('sql').value, { filename: $('filename').value, ...transport() });
    offerDownload(file.url, baseName(file.filePath));
    return `Exported to ${file.filePath}.`;
  });
});

// --------------------------------------------------------- row editor --

let isNewCustomer = false;

function clearEditor() {
  for (const id of ['edit-id', 'edit-name', 'edit-city', 'edit-balance', 'edit-since']) $(id).value = '';
  $('save-customer').disabled = true;
  isNewCustomer = false;
}

// The server writes dates as month/day/year; the date field takes ISO dates.
function isoDate(text) {
  const us = /^(\d{1,2})\/(\d{1,2})\/(\d{4})/.exec(text);
  if (us) return `${us[3]}-${us[1].padStart(2, '0')}-${us[2].padStart(2, '0')}`;
  return /^\d{4}-\d{2}-\d{2}/.test(text) ? text.slice(0, 10) : '';
}

function editCustomer(row) {
  $('edit-id').value = row.id;
  $('edit-name').value = row.name;
  $('edit-city').value = row.city;
  $('edit-balance').value = row.balance;
  $('edit-since').value = isoDate(row.since);
  isNewCustomer = false;
  $('save-customer').disabled = false;
  $('edit-name').focus();
  showStatus(`Editing customer ${row.id}.`);
}

$('new-customer').addEventListener('click', () => {
  run(async () => {
    const id = await client.getUniqueKey(database(), 'customers', 'id', transport());
    clearEditor();
    $('edit-id').value = id;
    isNewCustomer = true;
    $('save-customer').disabled = false;
    $('edit-name').focus();
    return `New customer ${id}.`;
  });
});

// An SQL text literal, or NULL for the empty text.
function sqlText(text) {
  return text === '' ? 'NULL' : `'${text.replace(/'/g, "''")}'`;
}

function sqlNumber(text, what) {
  if (text === '') return 'NULL';
  if (!/^[+-]?\d+(\.\d+)?$/.test(text)) throw new Error(`${what} must be a number, such as 12.50.`);
  return text;
}

$('editor-form').addEventListener('submit', (event) => {
  event.preventDefault();
  run(async () => {
    const id = sqlNumber($('edit-id').value, 'Id');
    const name = sqlText($('edit-name').value.trim());
    const city = sqlText($('edit-city').value.trim());
    const balance = sqlNumber($('edit-balance').value.trim(), 'Balance');
    const since = sqlText($('edit-since').value);
    const sql = isNewCustomer
      ? `INSERT INTO customers (id, name, city, balance, since) VALUES (${id}, ${name}, ${city}, ${balance}, ${since})`
      : `UPDATE customers SET name = ${name}, city = ${city}, balance = ${balance}, since = ${since} WHERE id = ${id}`;
    await client.execSql(database(), sql, transport());
    const saved = `Customer ${$('edit-id').value} saved.`;
    clearEditor();
    if (rowSet) await runQuery(true);
    return saved;
  });
});

// ------------------------------------------------------------- template --

$('template-form').addEventListener('submit', (event) => {
  event.preventDefault();
  run(async () => {
    const file = await client.getExcelFromTemplate(database(), $('template-sql').value, {
      templateFileName: $('template').value,
      folder: $('template-folder').value,
      filename: $('template-filename').value,
      fixedFields: $('template-fixed').value,
      ...transport(),
    });
    offerDownload(file.url, baseName(file.filePath));
    return `Template filled: ${file.filePath}.`;
  });
});

// --------------------------------------------------------------- import --

$('import-form').addEventListener('submit', (event) => {
  event.preventDefault();
  run(async () => {
    const file = $('workbook').files[0];
    if (!file) throw new Error('Choose a workbook (.xls) first.');
    const rows = await client.importExcel(file, { fileName: file.name, ...transport() });
    showRows($('imported'), rows);
    return `Imported ${rowCount(rows.rows.length)} from ${file.name}.`;
  });
});

// --------------------------------------------------------------- upload --

$('upload-form').addEventListener('submit', (event) => {
  event.preventDefault();
  run(async () => {
    const file = $('upload-file').files[0];
    if (!file) throw new Error('Choose a file to upload first.');
    const folder = $('upload-folder').value.trim();
    const name = $('upload-name').value.trim() || file.name;
    await client.upload(file, { folder, filename: name, ...transport() });
    const result = $('uploaded');
    result.textContent = 'Stored as ';
    const link = document.createElement('a');
    link.href = fileUrl([...folder.split(/[\\/]/), name]);
    link.textContent = folder ? `${folder}/${name}` : name;
    result.appendChild(link);
    return `Uploaded ${file.name}.`;
  });
});

// ---------------------------------------------------------- create file --

let createdUrl = null; // the object URL of the last created file

$('create-form').addEventListener('submit', (event) => {
  event.preventDefault();
  run(async () => {
    const name = $('create-name').value.trim();
    if (!name) throw new Error('Name the file first.');
    const file = await client.createFile(name, $('create-content').value, transport());
    if (createdUrl) URL.revokeObjectURL(createdUrl);
    createdUrl = URL.createObjectURL(file.blob);
    offerDownload(createdUrl, name);
    return `Created ${name} (${file.contentType}, ${file.bytes.length} bytes).`;
  });
});

// ----------------------------------------------------------------- mail --

$('mail-form').addEventListener('submit', (event) => {
  event.preventDefault();
  run(async () => {
    const answer = await client.email({
      sender: $('mail-sender').value,
      recipient: $('mail-recipient').value,
      subject: $('mail-subject').value,
      body: $('mail-body').value,
      format: $('mail-format').value,
    }, transport());
    // The server answers alike whether or not the mail went out: what
    // happened is in its log.
    return `${answer.message}: handed to the server's mail account.`;
  });
});
