// The server's answer documents: envelopes and the row list.

const NAMED_ENTITIES = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" };

/** Character references (&#60;, &#x3C;) and the five named entities undone;
 * anything else is kept as it is. */
export function decodeEntities(text) {
  if (!text.includes('&')) return text;
  return text.replace(/&(#[0-9]+|#x[0-9A-Fa-f]+|[a-z]+);/g, (whole, name) => {
    if (name[0] !== '#') return NAMED_ENTITIES[name] ?? whole;
    const code = name[1] === 'x' ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
    return code <= 0x10ffff ? String.fromCodePoint(code) : whole;
  });
}

/**
 * An envelope such as <return><status>400</status><error>...</error></return>
 * (or a bare <status>...</status>) as {status, error, ...}: each child
 * element's text with references undone. null when the text is no envelope.
 */
export function parseEnvelope(text) {
  const trimmed = text.trim();
  let inner;
  if (trimmed.startsWith('<return>') && trimmed.endsWith('</return>')) {
    inner = trimmed.slice('<return>'.length, -'</return>'.length);
  } else if (/^<status>[^<]*<\/status>$/.test(trimmed)) {
    inner = trimmed;
  } else {
    return null;
  }
  const fields = {};
  const element = /<([A-Za-z][A-Za-z0-9]*)>([^<]*)<\/\1>/gy;
  let match;
  while ((match = element.exec(inner)) !== null) {
    fields[match[1]] = decodeEntities(match[2]);
  }
  return 'status' in fields ? fields : null;
}

/**
 * The row list: "<ListData>", then per row "<Record>", one
 * "<name>value</name>" line per column and "</Record>", then "</ListData>",
 * each line ended by CR LF. Column names are written as the database gives
 * them (they may hold blanks); values hold no "<" (it is escaped) but may
 * hold line breaks. Returns {columns, records} or null when the text is no
 * row list.
 */
export function parseListData(text) {
  const OPEN = '<ListData>\r\n';
  const CLOSE = '</ListData>\r\n';
  if (!text.startsWith(OPEN) || !text.endsWith(CLOSE)) return null;
  const end = text.length - CLOSE.length;
  let at = OPEN.length;
  const records = [];
  let columns = null;
  while (at < end) {
    if (!text.startsWith('<Record>\r\n', at)) return null;
    at += '<Record>\r\n'.length;
    const names = [];
    const values = [];
    while (!text.startsWith('</Record>\r\n', at)) {
      // "<" name ">" value "</" name ">" CR LF: the value holds no "<", so
      // the closing tag starts at the first "<" after the opening one.
      if (text[at] !== '<') return null;
      const closeAt = text.indexOf('</', at + 1);
      const lineEnd = closeAt < 0 ? -1 : text.indexOf('>\r\n', closeAt);
      if (lineEnd < 0 || lineEnd >= end) return null;
      const name = text.slice(closeAt + 2, lineEnd);
      if (!text.startsWith(`<${name}>`, at) || at + name.length + 2 > closeAt) return null;
      names.push(name);
      values.push(decodeEntities(text.slice(at + name.length + 2, closeAt)));
      at = lineEnd + 3;
    }
    at += '</Record>\r\n'.length;
    if (columns === null) columns = names;
    records.push(values);
  }
  return { columns: columns ?? [], records };
}

/** The records as objects without a prototype, keys in column order. */
export function recordsToRows(columns, records) {
  return records.map((values) => {
    const row = Object.create(null);
    columns.forEach((name, i) => {
      row[name] = values[i] ?? '';
    });
    return row;
  });
}
