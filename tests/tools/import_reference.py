#!/usr/bin/python3
"""The rows /importexcel answers for a workbook, worked out independently
with xlrd: the first sheet's ListData document under the same rules.

Usage: /usr/bin/python3 tests/tools/import_reference.py WORKBOOK.xls [OUT]

Writes the document's bytes (Windows-1252 host text, CR LF lines) to OUT, or
to standard output. As a module, list_data(path) returns the same bytes.

The rules, as the server applies them:
  - row 1 names the columns: the last of columns 1 to 300 whose cell has a
    non-empty plain text gives the count; empty ones before it are columns
    with the empty name; names are written as they are (not escaped);
  - rows 2, 3, ... are records while one of their columns 1 to 5 has a
    non-empty plain text;
  - date rule, when the cell's number format text contains "MM" or "YY":
    the value as a day number written yyyy-mm-dd (an empty cell is day 0, a
    text counts when it is a number or a date as the plain rule writes it);
  - plain rule otherwise: texts as they are, numbers with up to 15
    significant digits (fixed from 1E-5 to below 1E15, else 1E20, 1.5E-7),
    dates as 9/25/2009 2:05:33 PM (no time at midnight), True / False, error
    values as Excel shows them;
  - an element whose cell has no text under its rule is empty; element
    texts are XML-escaped as the server escapes them.

Which cells are dates and which format texts apply follow the server's
workbook model, not xlrd's own guesses: a number format is a date format
when it is one of the built-in date formats (14 to 22, 45 to 47) or a text
from the file whose upper-cased form has DD, MM, YY, HH or SS; built-in
formats the file does not define have the model's texts (M/D/YY ...); an XF
takes its parent style's number format unless its own is flagged or not 0;
date serials below 60 are one day later (the file format counts 29 February
1900), and serials outside 100-01-01 to 9999-12-31 cannot be read; numbers
under a date format in a 1904-system file are moved to the 1900 system.
"""

import datetime
import math
import re
import sys

import xlrd
import xlrd.formatting

# Number formats the file defined itself, by book: recorded just before xlrd
# fills in the standard ones.
_defined_formats = {}
_fill_in = xlrd.formatting.fill_in_standard_formats


def _recording_fill_in(book):
    _defined_formats[id(book)] = set(book.format_map)
    _fill_in(book)


xlrd.formatting.fill_in_standard_formats = _recording_fill_in

BUILTIN_TEXTS = {
    0: "General", 1: "0", 2: "0.00", 3: "#,##0", 4: "#,##0.00",
    5: '"$"#,##0_);("$"#,##0)', 6: '"$"#,##0_);[Red]("$"#,##0)',
    7: '"$"#,##0.00_);("$"#,##0.00)', 8: '"$"#,##0.00_);[Red]("$"#,##0.00)',
    9: "0%", 10: "0.00%", 11: "0.00E+00", 12: "# ?/?", 13: "# ??/??",
    14: "M/D/YY", 15: "D-MM-YY", 16: "D-MMM", 17: "MMM-YY", 18: "h:mm AM/PM",
    19: "h:mm:ss AM/PM", 20: "h:mm", 21: "h:mm:ss", 22: "M/D/YY h:mm",
    37: "_(#,##0_);(#,##0)", 38: "_(#,##0_);[Red](#,##0)",
    39: "_(#,##0.00_);(#,##0.00)", 40: "_(#,##0.00_);[Red](#,##0.00)",
    41: '_("$"* #,##0_);_("$"* (#,##0);_("$"* "-"_);_(@_)',
    42: '_("$"* #,##0_);_("$"* (#,##0);_("$"* "-"_);_(@_)',
    43: '_("$"* #,##0.00_);_("$"* (#,##0.00);_("$"* "-"??_);_(@_)',
    44: '_(* #,##0.00_);_(* (#,##0.00);_(* "-"??_);_(@_)',
    45: "mm:ss", 46: "[h]:mm:ss", 47: "mm:ss.0", 48: "##0.0E+0", 49: "@",
}
BUILTIN_DATES = set(range(14, 23)) | {45, 46, 47}
ERROR_TEXTS = {0: "#NULL!", 7: "#DIV/0!", 15: "#VALUE!", 23: "#REF!", 29: "#NAME?",
               36: "#NUM!", 42: "#N/A"}
EPOCH = datetime.date(1899, 12, 30)
NUMBER = re.compile(r"[+-]?[0-9]+(\.[0-9]+)?([eE][+-]?[0-9]+)?\Z")
DATE = re.compile(r"([0-9]{1,2})/([0-9]{1,2})/([0-9]{1,4})"
                  r"(?: ([0-9]{1,2}):([0-9]{1,2}):([0-9]{1,2}) ([AP])M)?\Z")
UNDEFINED_BYTES = {0x81, 0x8D, 0x8F, 0x90, 0x9D}


class Unreadable(Exception):
    """A cell with no text under its rule."""


def host_char(ch):
    """The Windows-1252 text of one character ('?' when it has none)."""
    if ord(ch) in UNDEFINED_BYTES:
        return ch
    try:
        ch.encode("cp1252")
        return ch
    except UnicodeEncodeError:
        return "?"


class _Escapes(dict):
    def __missing__(self, code):
        ch = chr(code)
        if code < 128:
            value = ch
        elif code == 0xA0:
            value = " "
        else:
            value = host_char(ch)
            if value != "?":
                value = "&#%d;" % code
        self[code] = value
        return value


ESCAPES = _Escapes({ord("&"): "&amp;", ord('"'): "&quot;", ord("<"): "&#60;",
                    ord(">"): "&#62;", ord("'"): "&#39;", ord("/"): "&#47;",
                    ord("\\"): "&#92;", ord("|"): "&#124;"})


def host_text(text):
    """Characters outside Windows-1252 replaced by '?' (still a str)."""
    if text.isascii():
        return text
    return "".join(host_char(ch) for ch in text)


def xml_escape(text):
    return text.translate(ESCAPES)


def format_float(x):
    if math.isnan(x):
        return "NAN"
    if math.isinf(x):
        return "-INF" if x < 0 else "INF"
    if x == 0:
        return "0"
    scientific = "%.14e" % x
    mantissa, exponent = scientific.split("e")
    exponent = int(exponent)
    negative = mantissa.startswith("-")
    digits = mantissa.lstrip("-").replace(".", "").rstrip("0") or "0"
    text = "-" if negative else ""
    if -5 <= exponent < 15:
        if exponent < 0:
            return text + "0." + "0" * (-exponent - 1) + digits
        integer_digits = exponent + 1
        if len(digits) <= integer_digits:
            return text + digits + "0" * (integer_digits - len(digits))
        return text + digits[:integer_digits] + "." + digits[integer_digits:]
    text += digits[0]
    if len(digits) > 1:
        text += "." + digits[1:]
    return text + "E" + str(exponent)


def day_parts(days):
    """(date, hour, minute, second) of a day number, rounded to the
    millisecond; Unreadable outside the years 1 to 9999."""
    if not math.isfinite(days) or days <= -693594 or days >= 2958466:
        raise Unreadable()
    whole = math.trunc(days)
    fraction = abs(days - whole)
    ms = math.floor(fraction * 86400000.0 + 0.5)
    day_number = int(whole)
    if ms >= 86400000:
        ms -= 86400000
        day_number += 1 if days >= 0 else -1
    try:
        date = EPOCH + datetime.timedelta(days=day_number)
    except OverflowError:
        raise Unreadable()
    return date, ms // 3600000, ms // 60000 % 60, ms // 1000 % 60


def plain_date(days):
    date, hour, minute, second = day_parts(days)
    text = "%d/%d/%d" % (date.month, date.day, date.year)
    if hour or minute or second:
        text += " %d:%02d:%02d %s" % (hour % 12 or 12, minute, second,
                                       "AM" if hour < 12 else "PM")
    return text


def parse_date_text(text):
    match = DATE.match(text)
    if not match:
        return None
    month, day, year = int(match.group(1)), int(match.group(2)), int(match.group(3))
    try:
        date = datetime.date(year, month, day)
    except ValueError:
        return None
    seconds = 0
    if match.group(4):
        hour, minute, second = (int(match.group(i)) for i in (4, 5, 6))
        if not 1 <= hour <= 12 or minute > 59 or second > 59:
            return None
        hour = hour % 12 + (12 if match.group(7) == "P" else 0)
        seconds = hour * 3600 + minute * 60 + second
    days = (date - EPOCH).days
    return days + seconds / 86400.0 if days >= 0 else days - seconds / 86400.0


class SheetReader:
    def __init__(self, book, sheet):
        self.book = book
        self.sheet = sheet
        self.defined = _defined_formats.get(id(book), set())
        self.number_format = {}  # XF index -> (text, is a model date)

    def format_of(self, xf_index):
        known = self.number_format.get(xf_index)
        if known is not None:
            return known
        xfs = self.book.xf_list
        if 0 <= xf_index < len(xfs):
            xf = xfs[xf_index]
            key = xf.format_key
            parent = xf.parent_style_index
            if not (xf._format_flag or key != 0 or xf.is_style or parent >= len(xfs)):
                key = xfs[parent].format_key
        else:
            key = 0
        if key in self.defined:
            text = self.book.format_map[key].format_str
            upper = text.upper()
            is_date = any(a * 2 in upper for a in "DMYHS")
        else:
            text = BUILTIN_TEXTS.get(key, "") if key < 164 else ""
            is_date = key in BUILTIN_DATES
        known = (text, is_date)
        self.number_format[xf_index] = known
        return known

    def xf_index(self, row, column):
        sheet = self.sheet
        if row < sheet.nrows and column < sheet.ncols:
            return sheet.cell_xf_index(row, column)
        info = sheet.rowinfo_map.get(row)
        if info is not None and info.xf_index > -1:
            return info.xf_index
        info = sheet.colinfo_map.get(column)
        if info is not None:
            return 15 if info.xf_index == -1 else info.xf_index
        return 15

    def value(self, row, column):
        """('empty'|'text'|'number'|'date'|'boolean'|'error', value)."""
        sheet = self.sheet
        if row >= sheet.nrows or column >= sheet.ncols:
            return ("empty", None)
        kind = sheet.cell_type(row, column)
        value = sheet.cell_value(row, column)
        if kind in (xlrd.XL_CELL_EMPTY, xlrd.XL_CELL_BLANK):
            return ("empty", None)
        if kind == xlrd.XL_CELL_TEXT:
            return ("text", value)
        if kind == xlrd.XL_CELL_BOOLEAN:
            return ("boolean", bool(value))
        if kind == xlrd.XL_CELL_ERROR:
            return ("error", value)
        # A number, or a date by the model's rule.
        if not self.format_of(sheet.cell_xf_index(row, column))[1]:
            return ("number", value)
        if self.book.datemode:
            value += 1462
        if value < -657434.0 or value >= 2958466.0 or not math.isfinite(value):
            raise Unreadable()
        return ("date", value + 1 if 0 <= value < 60 else value)

    def plain(self, row, column):
        kind, value = self.value(row, column)
        if kind == "empty":
            return ""
        if kind == "text":
            return host_text(value)
        if kind == "number":
            return format_float(value)
        if kind == "date":
            return plain_date(value)
        if kind == "boolean":
            return "True" if value else "False"
        if value not in ERROR_TEXTS:
            raise Unreadable()
        return ERROR_TEXTS[value]

    def dated(self, row, column):
        kind, value = self.value(row, column)
        if kind == "empty":
            days = 0.0
        elif kind in ("number", "date"):
            days = value
        elif kind == "text":
            text = host_text(value)
            if NUMBER.match(text):
                days = float(text)
            else:
                days = parse_date_text(text)
                if days is None:
                    raise Unreadable()
        else:
            raise Unreadable()
        date = day_parts(days)[0]
        return "%04d-%02d-%02d" % (date.year, date.month, date.day)

    def has_text(self, row, column):
        try:
            return self.plain(row, column) != ""
        except Unreadable:
            return False


def list_data(path):
    book = xlrd.open_workbook(path, formatting_info=True, on_demand=False)
    try:
        reader = SheetReader(book, book.sheet_by_index(0))
    finally:
        _defined_formats.pop(id(book), None)
    names = []
    for column in range(min(300, 256)):
        try:
            names.append(reader.plain(0, column))
        except Unreadable:
            names.append("")
    while names and names[-1] == "":
        names.pop()
    opening = ["<%s>" % name for name in names]
    closing = ["</%s>\r\n" % name for name in names]
    out = ["<ListData>\r\n"]
    row = 1
    while row < 65536 and any(reader.has_text(row, column) for column in range(5)):
        out.append("<Record>\r\n")
        for column in range(len(names)):
            format_text = reader.format_of(reader.xf_index(row, column))[0]
            rule = reader.dated if "MM" in format_text or "YY" in format_text else reader.plain
            try:
                text = xml_escape(rule(row, column))
            except Unreadable:
                text = ""
            out.append(opening[column] + text + closing[column])
        out.append("</Record>\r\n")
        row += 1
    out.append("</ListData>\r\n")
    return _host_bytes("".join(out))


def _host_bytes(text):
    """Windows-1252 bytes of host text (the five undefined bytes included)."""
    try:
        return text.encode("cp1252")
    except UnicodeEncodeError:
        return bytes(ord(ch) if ord(ch) in UNDEFINED_BYTES else ch.encode("cp1252")[0]
                     for ch in text)


def main():
    data = list_data(sys.argv[1])
    if len(sys.argv) > 2:
        with open(sys.argv[2], "wb") as f:
            f.write(data)
    else:
        sys.stdout.buffer.write(data)


if __name__ == "__main__":
    main()
