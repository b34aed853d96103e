// The demo front end: logs in, runs a query with /getxml and shows the rows
// of the ListData answer as a table, or exports it with /getexcel and
// downloads the workbook from the path the server answers; uploads a
// workbook to /importexcel and shows the rows of its first sheet. Values are sent
// form-encoded as Windows-1252 bytes, which is what the server reads request
// text as.
"use strict";

// Windows-1252 bytes 0x80..0x9F for the characters that are not Latin-1.
var CP1252_HIGH = {
  0x20AC: 0x80, 0x201A: 0x82, 0x0192: 0x83, 0x201E: 0x84, 0x2026: 0x85, 0x2020: 0x86,
  0x2021: 0x87, 0x02C6: 0x88, 0x2030: 0x89, 0x0160: 0x8A, 0x2039: 0x8B, 0x0152: 0x8C,
  0x017D: 0x8E, 0x2018: 0x91, 0x2019: 0x92, 0x201C: 0x93, 0x201D: 0x94, 0x2022: 0x95,
  0x2013: 0x96, 0x2014: 0x97, 0x02DC: 0x98, 0x2122: 0x99, 0x0161: 0x9A, 0x203A: 0x9B,
  0x0153: 0x9C, 0x017E: 0x9E, 0x0178: 0x9F
};
// The five bytes Windows-1252 leaves undefined travel as themselves.
var CP1252_UNDEFINED = { 0x81: true, 0x8D: true, 0x8F: true, 0x90: true, 0x9D: true };

function toCp1252Byte(codePoint) {
  if (codePoint < 0x80 || (codePoint >= 0xA0 && codePoint <= 0xFF)) return codePoint;
  if (CP1252_UNDEFINED[codePoint]) return codePoint;
  if (CP1252_HIGH.hasOwnProperty(codePoint)) return CP1252_HIGH[codePoint];
  return 0x3F; // '?': the character has no Windows-1252 byte
}

// Percent-encodes the Windows-1252 bytes of a text for a form body.
function encodeCp1252(text) {
  var out = "";
  for (var i = 0; i < text.length; ) {
    var codePoint = text.codePointAt(i);
    i += codePoint > 0xFFFF ? 2 : 1;
    var b = toCp1252Byte(codePoint);
    var c = String.fromCharCode(b);
    if (/[A-Za-z0-9_.~-]/.test(c)) {
      out += c;
    } else {
      out += "%" + (b < 16 ? "0" : "") + b.toString(16).toUpperCase();
    }
  }
  return out;
}

function formBody(fields) {
  return Object.keys(fields).map(function (name) {
    return name + "=" + encodeCp1252(fields[name]);
  }).join("&");
}

var session = "";

function post(path, fields) {
  if (session) fields.session = session;
  return fetch(path, {
    method: "POST",
    headers: { "Content-Type": "application/x-www-form-urlencoded" },
    body: formBody(fields),
    credentials: "same-origin"
  }).then(function (response) {
    // Answers are ASCII: every other character comes as a character reference.
    return response.text();
  });
}

function parseXml(text) {
  var doc = new DOMParser().parseFromString(text, "application/xml");
  if (doc.getElementsByTagName("parsererror").length > 0) return null;
  return doc;
}

function childText(doc, name) {
  var element = doc.documentElement.getElementsByTagName(name)[0];
  return element ? element.textContent : "";
}

function showStatus(text, isError) {
  var status = document.getElementById("status");
  status.textContent = text;
  status.className = isError ? "error" : "";
}

function setLoggedIn(loggedIn) {
  document.getElementById("run").disabled = !loggedIn;
  document.getElementById("export").disabled = !loggedIn;
  document.getElementById("import").disabled = !loggedIn;
  document.getElementById("logout").disabled = !loggedIn;
}

// An answer that is an envelope (<return>) rather than rows: its message.
function envelopeMessage(doc) {
  if (!doc || doc.documentElement.nodeName !== "return") return null;
  return childText(doc, "error") || childText(doc, "message") || childText(doc, "status");
}

function showRows(doc) {
  var result = document.getElementById("result");
  result.textContent = "";
  var records = doc.documentElement.getElementsByTagName("Record");
  var table = document.createElement("table");
  var head = table.createTHead().insertRow();
  var columns = records.length > 0 ? records[0].children : [];
  for (var c = 0; c < columns.length; c++) {
    var th = document.createElement("th");
    th.textContent = columns[c].nodeName;
    head.appendChild(th);
  }
  var body = table.createTBody();
  var rowCount = 0;
  for (var r = 0; r < records.length; r++) {
    var cells = records[r].children;
    var empty = true;
    for (var k = 0; k < cells.length; k++) if (cells[k].textContent !== "") empty = false;
    // A result without rows comes as one record of empty elements.
    if (records.length === 1 && empty) break;
    var row = body.insertRow();
    for (var j = 0; j < cells.length; j++) row.insertCell().textContent = cells[j].textContent;
    rowCount++;
  }
  result.appendChild(table);
  showStatus(rowCount + " row" + (rowCount === 1 ? "" : "s") + ".", false);
}

document.getElementById("login-form").addEventListener("submit", function (event) {
  event.preventDefault();
  session = "";
  post("/login", {
    user: document.getElementById("user").value,
    password: document.getElementById("password").value
  }).then(function (text) {
    var doc = parseXml(text);
    if (doc && childText(doc, "status") === "1") {
      session = childText(doc, "session");
      setLoggedIn(true);
      showStatus("Logged in as " + childText(doc, "user") + ".", false);
    } else {
      setLoggedIn(false);
      showStatus(envelopeMessage(doc) || text, true);
    }
  }).catch(function (error) {
    showStatus(String(error), true);
  });
});

document.getElementById("logout").addEventListener("click", function () {
  post("/logout", {}).then(function () {
    session = "";
    setLoggedIn(false);
    document.getElementById("result").textContent = "";
    showStatus("Logged out.", false);
  });
});

// The statement as the form holds it. The server runs only the text before
// the first ";" (a ";" that belongs to it must arrive as the text "%3B"), so
// a trailing one is dropped here.
function statement() {
  return document.getElementById("sql").value.replace(/;\s*$/, "");
}

document.getElementById("query-form").addEventListener("submit", function (event) {
  event.preventDefault();
  var sql = statement();
  post("/getxml", {
    database: document.getElementById("database").value,
    sql: sql
  }).then(function (text) {
    var doc = parseXml(text);
    var message = envelopeMessage(doc);
    if (!doc || message !== null) {
      document.getElementById("result").textContent = "";
      showStatus(message || text, true);
      if (doc && childText(doc, "status") === "401") setLoggedIn(false);
      return;
    }
    showRows(doc);
  }).catch(function (error) {
    showStatus(String(error), true);
  });
});

// The answered path is relative to the server's working folder, which the
// demo also serves as its HTML directory: "Excel\RUN\name.xls" downloads as
// /Excel/RUN/name.xls, each part percent-encoded as Windows-1252 bytes.
function downloadWorkbook(path) {
  var parts = path.split("\\");
  var link = document.createElement("a");
  link.href = "/" + parts.map(encodeCp1252).join("/");
  link.download = parts[parts.length - 1];
  document.body.appendChild(link);
  link.click();
  link.remove();
}

document.getElementById("export").addEventListener("click", function () {
  post("/getexcel", {
    database: document.getElementById("database").value,
    filename: document.getElementById("filename").value,
    sql: statement()
  }).then(function (text) {
    var doc = parseXml(text);
    var path = doc ? childText(doc, "filepath") : "";
    if (!path) {
      showStatus(envelopeMessage(doc) || text, true);
      if (doc && childText(doc, "status") === "401") setLoggedIn(false);
      return;
    }
    downloadWorkbook(path);
    showStatus("Exported to " + path + ".", false);
  }).catch(function (error) {
    showStatus(String(error), true);
  });
});

// /importexcel takes the file part whose header ends with the content type
// application/octet-stream, whatever kind of file it is, so the part is made
// with that type. A multipart body has no fields the server reads: the
// session travels in the query.
document.getElementById("import-form").addEventListener("submit", function (event) {
  event.preventDefault();
  var file = document.getElementById("workbook").files[0];
  if (!file) {
    showStatus("Choose a workbook (.xls) first.", true);
    return;
  }
  var form = new FormData();
  form.append("file", new Blob([file], { type: "application/octet-stream" }), file.name);
  fetch("/importexcel?session=" + encodeCp1252(session), {
    method: "POST",
    body: form,
    credentials: "same-origin"
  }).then(function (response) {
    return response.text();
  }).then(function (text) {
    var doc = parseXml(text);
    var message = envelopeMessage(doc);
    if (doc && message === null) {
      showRows(doc);
      return;
    }
    // Column names are the sheet's first-row texts as they stand; one that
    // is no XML name (a number, a blank inside) leaves the rows unparsed.
    var result = document.getElementById("result");
    result.textContent = "";
    if (!doc && text.indexOf("<ListData>") === 0) {
      var pre = document.createElement("pre");
      pre.textContent = text;
      result.appendChild(pre);
      showStatus("Rows shown as answered: a column name is no XML name.", false);
      return;
    }
    showStatus(message || text, true);
    if (doc && childText(doc, "status") === "401") setLoggedIn(false);
  }).catch(function (error) {
    showStatus(String(error), true);
  });
});
