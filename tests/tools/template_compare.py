#!/usr/bin/python3
"""Reports the differences a user could see between a template workbook and
the workbook filled from it, as one JSON object.

Usage: /usr/bin/python3 template_compare.py [--no-libreoffice] JOB.json
       /usr/bin/python3 template_compare.py [--no-libreoffice] TEMPLATE RESULT

JOB.json: {"pairs": [{"name": N, "template": PATH, "result": PATH,
           "filled": {"Sheet!A5": "text" or number, ...},
           "computed": {"Sheet!E22": number, ...}}, ...]}
"filled" are the cells the fill wrote (their value is expected there; every
other cell must keep the template's value); "computed" are formula cells
whose value LibreOffice shows must be the given number (it has to
recalculate them). Formatting is compared everywhere, filled cells included.

Three readers, each compared with itself on both files:
  xlrd (formatting_info=True): per cell the effective font, number format,
    alignment, borders, fill and cell protection (resolved through XF, font,
    format and palette tables, so numbering and order do not matter);
    values; merges; column widths, row heights; defined names; frozen panes,
    gridlines, zero display, zoom; comments and hyperlinks.
  records (olefile and the BIFF record stream): sheet and workbook PROTECT
    and PASSWORD (the hash), conditional formats, data validations,
    autofilter records, which cells hold formulas.
  libreoffice: both files converted to .xlsx by soffice in one run (a private
    profile), then per cell the resolved style, value and formula text, the
    merges, columns, rows, sheet views, protection, names, conditional
    formats, validations, autofilter, hyperlinks and comments.

Output: {"pairs": {N: {"ok": bool, "count": n, "aspects": {aspect: {"count": n,
"examples": [...]}}, "text": the same as lines, "error": text}}}. Exit status 0 when it ran (whatever it
found), 2 when it could not run.
"""

import json
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile
import xml.etree.ElementTree as ET

import olefile
import xlrd

EXAMPLES = 4
# A formula text that refers to cells ("Report!$A$4", not "#REF!").
CELL_REFERENCE = re.compile(r"![$A-Za-z]")


def col_name(col):
    name = ""
    col += 1
    while col:
        col, rest = divmod(col - 1, 26)
        name = chr(65 + rest) + name
    return name


def cell_name(row, col):
    return "%s%d" % (col_name(col), row + 1)


def parse_cell(ref):
    m = re.match(r"\$?([A-Z]+)\$?(\d+)$", ref)
    col = 0
    for c in m.group(1):
        col = col * 26 + ord(c) - 64
    return int(m.group(2)) - 1, col - 1


# Sizes LibreOffice computes from fonts: closer than this is no visible change
# (a quarter of a character, half a point).
TOLERANCE = {"defaultColWidth": 0.25, "width": 0.25, "ht": 0.5, "defaultRowHeight": 0.5}


def same(a, b, key=None):
    if key in TOLERANCE and a is not None and b is not None:
        try:
            return abs(float(a) - float(b)) <= TOLERANCE[key]
        except ValueError:
            pass
    if isinstance(a, float) or isinstance(b, float):
        try:
            return math.isclose(float(a), float(b), rel_tol=1e-9, abs_tol=1e-9)
        except (TypeError, ValueError):
            return False
    return a == b


# ------------------------------------------------------------------ xlrd --

def xlrd_colour(book, index):
    if index in (None, 0x7FFF, 64, 65, 0x51):  # automatic / system colours
        return "auto"
    rgb = book.colour_map.get(index)
    return "#%02x%02x%02x" % rgb if rgb else "auto"


def xlrd_formats(book, xf_index):
    """The visible formatting of XF xf_index, split into aspects."""
    xf = book.xf_list[xf_index] if xf_index < len(book.xf_list) else book.xf_list[0]
    font = book.font_list[xf.font_index]
    fmt = book.format_map.get(xf.format_key)
    a, b, g, p = xf.alignment, xf.border, xf.background, xf.protection

    def line(style, colour):
        return [style, xlrd_colour(book, colour)] if style else None

    return {
        "font": {"name": font.name, "height": font.height, "bold": font.weight >= 700,
                 "italic": bool(font.italic), "underline": font.underline_type,
                 "strike": bool(font.struck_out), "escapement": font.escapement,
                 "colour": xlrd_colour(book, font.colour_index)},
        "number format": fmt.format_str if fmt else "General",
        "alignment": {"horizontal": a.hor_align, "vertical": a.vert_align,
                      "rotation": a.rotation, "wrap": bool(a.text_wrapped),
                      "indent": a.indent_level, "shrink": bool(a.shrink_to_fit)},
        "borders": {"top": line(b.top_line_style, b.top_colour_index),
                    "bottom": line(b.bottom_line_style, b.bottom_colour_index),
                    "left": line(b.left_line_style, b.left_colour_index),
                    "right": line(b.right_line_style, b.right_colour_index),
                    "diagonal": line(b.diag_line_style, b.diag_colour_index)
                    if (b.diag_up or b.diag_down) else None},
        "fill": [g.fill_pattern, xlrd_colour(book, g.pattern_colour_index),
                 xlrd_colour(book, g.background_colour_index)] if g.fill_pattern else None,
        "cell protection": {"locked": bool(p.cell_locked), "hidden": bool(p.formula_hidden)},
    }


def xlrd_facts(path, formula_cells):
    """Everything xlrd shows, as {(aspect, where): value}."""
    book = xlrd.open_workbook(path, formatting_info=True, logfile=open(os.devnull, "w"))
    facts = {("sheets", "workbook"): [s.name for s in book.sheets()]}
    for name in book.name_obj_list:
        scope = "workbook" if name.scope < 0 else "sheet %d" % name.scope
        text = name.result.text if name.result is not None else None
        if name.builtin and not CELL_REFERENCE.search(text or ""):
            continue  # a built-in name on no cells (a sheet title, a print area of #REF!)
        facts[("defined name", "%s (%s)" % (name.name, scope))] = {
            "refers to": text, "hidden": bool(name.hidden)}
    for sheet in book.sheets():
        s = sheet.name
        facts[("sheet view", s)] = {
            "frozen": bool(sheet.panes_are_frozen),
            "split rows": sheet.horz_split_pos if sheet.panes_are_frozen else 0,
            "split columns": sheet.vert_split_pos if sheet.panes_are_frozen else 0,
            "gridlines": bool(sheet.show_grid_lines), "zeros": bool(sheet.show_zero_values),
            "headers": bool(sheet.show_sheet_headers), "formulas": bool(sheet.show_formulas),
            "zoom": sheet.scl_mag_factor or 100, "visibility": sheet.visibility,
            "top left": cell_name(sheet.first_visible_rowx, sheet.first_visible_colx)}
        facts[("merges", s)] = sorted("%s:%s" % (cell_name(r0, c0), cell_name(r1 - 1, c1 - 1))
                                      for r0, r1, c0, c1 in sheet.merged_cells)
        facts[("default sizes", s)] = {
            "column width": "STANDARDWIDTH %d" % sheet.standardwidth if sheet.standardwidth
            else "DEFCOLWIDTH %d" % (8 if sheet.defcolwidth is None else sheet.defcolwidth),
            "row height": sheet.default_row_height}
        for col, info in sheet.colinfo_map.items():
            facts[("column", "%s!%s" % (s, col_name(col)))] = {
                "width": info.width, "hidden": bool(info.hidden)}
        for row, info in sheet.rowinfo_map.items():
            facts[("row", "%s!%d" % (s, row + 1))] = {
                "height": info.height, "hidden": bool(info.hidden)}
        for (row, col), note in sheet.cell_note_map.items():
            facts[("comment", "%s!%s" % (s, cell_name(row, col)))] = note.text
        for link in sheet.hyperlink_list:
            where = "%s!%s:%s" % (s, cell_name(link.frowx, link.fcolx),
                                  cell_name(link.lrowx, link.lcolx))
            facts[("hyperlink", where)] = [link.type, link.url_or_path, link.textmark]
        for row in range(sheet.nrows):
            for col in range(sheet.row_len(row)):
                cell = sheet.cell(row, col)
                if cell.ctype == xlrd.XL_CELL_EMPTY:
                    continue
                where = "%s!%s" % (s, cell_name(row, col))
                for aspect, value in xlrd_formats(book, cell.xf_index).items():
                    facts[(aspect, where)] = value
                if where in formula_cells:
                    facts[("value", where)] = "formula"
                elif cell.ctype != xlrd.XL_CELL_BLANK:
                    facts[("value", where)] = xlrd_value(cell)
        # Where one file has a cell record and the other none, the other
        # shows its row's or column's format, else the default cell format.
        facts[("fallback", s)] = (
            {r: i.xf_index for r, i in sheet.rowinfo_map.items() if i.has_default_xf_index},
            {c: i.xf_index for c, i in sheet.colinfo_map.items()}, book,
            {"height": sheet.default_row_height, "hidden": False})
    return facts


def xlrd_value(cell):
    if cell.ctype == xlrd.XL_CELL_TEXT:
        return cell.value
    if cell.ctype == xlrd.XL_CELL_BOOLEAN:
        return bool(cell.value)
    if cell.ctype == xlrd.XL_CELL_ERROR:
        return xlrd.error_text_from_code.get(cell.value, "#%d" % cell.value)
    return float(cell.value)


def fill_gaps(facts, other, formats_of):
    """Adds the formats of cells, and the heights of rows, that `other` has
    and `facts` lacks: those of the row's or column's format, else of the
    sheet's default (`formats_of(fallback, format)` gives them)."""
    for aspect, where in list(other):
        if aspect not in ("font", "row") or (aspect, where) in facts:
            continue
        sheet, ref = where.rsplit("!", 1)
        fallback = facts.get(("fallback", sheet))
        if fallback is None:
            continue
        rows, cols, default_row = fallback[0], fallback[1], fallback[3]
        if aspect == "row":
            facts[("row", where)] = default_row
            continue
        row, col = parse_cell(ref)
        for name, value in formats_of(fallback, rows.get(row, cols.get(col))).items():
            facts[(name, where)] = value


def xlrd_fill_gaps(facts, other):
    fill_gaps(facts, other, lambda fallback, xf: xlrd_formats(fallback[2], 15 if xf is None else xf))


# --------------------------------------------------------------- records --

def biff_records(path):
    """(id, body) of every record of the workbook stream."""
    ole = olefile.OleFileIO(path)
    try:
        stream = "Workbook" if ole.exists("Workbook") else "Book"
        data = ole.openstream(stream).read()
    finally:
        ole.close()
    pos = 0
    while pos + 4 <= len(data):
        rid, size = struct.unpack_from("<HH", data, pos)
        yield rid, data[pos + 4:pos + 4 + size]
        pos += 4 + size


def ranges_text(body, at, count):
    out = []
    for i in range(count):
        r0, r1, c0, c1 = struct.unpack_from("<HHHH", body, at + 8 * i)
        out.append("%s:%s" % (cell_name(r0, c0), cell_name(r1, c1)))
    return out


def record_facts(path, sheet_names):
    """Protection, conditional formats, validations, autofilter and the
    formula cells, read from the record stream."""
    facts = {}
    formulas = set()
    where = "workbook"
    sheet = -1
    protection = {}
    biff5 = False
    for rid, body in biff_records(path):
        if rid == 0x0809:  # BOF
            biff5 = struct.unpack_from("<H", body)[0] == 0x0500
            if struct.unpack_from("<H", body, 2)[0] == 0x10:
                sheet += 1
                where = sheet_names[sheet] if sheet < len(sheet_names) else "sheet %d" % sheet
            protection = {}
            facts[("protection", where)] = protection
        elif rid in (0x0012, 0x0063, 0x00DD):  # PROTECT, OBJPROTECT, SCENPROTECT
            name = {0x0012: "protect", 0x0063: "objects", 0x00DD: "scenarios"}[rid]
            protection[name] = struct.unpack_from("<H", body)[0]
        elif rid == 0x0013:  # PASSWORD
            protection["password hash"] = "%04x" % struct.unpack_from("<H", body)[0]
        elif rid == 0x0006 and where != "workbook":  # FORMULA
            row, col = struct.unpack_from("<HH", body)
            formulas.add("%s!%s" % (where, cell_name(row, col)))
        elif rid == 0x01B0:  # CONDFMT: ranges; its CF rules follow
            count = struct.unpack_from("<H", body, 12)[0]
            facts.setdefault(("conditional formats", where), []).append(
                {"ranges": ranges_text(body, 14, count), "rules": []})
        elif rid == 0x01B1 and ("conditional formats", where) in facts:  # CF
            facts[("conditional formats", where)][-1]["rules"].append(body.hex())
        elif rid == 0x01BE:  # DV: its ranges follow the conditions
            facts.setdefault(("data validations", where), []).append(body.hex())
        elif rid in (0x009D, 0x009E, 0x009B):  # AUTOFILTERINFO, AUTOFILTER, FILTERMODE
            facts.setdefault(("autofilter", where), []).append("%04x:%s" % (rid, body.hex()))
    for key, value in list(facts.items()):
        if key[0] == "protection":
            # Unprotected is unprotected, however it is written.
            facts[key] = {"protect": 1, "password hash": value.get("password hash", "0000"),
                          "objects": value.get("objects", 0),
                          "scenarios": value.get("scenarios", 0)} if value.get("protect") else None
    if biff5:
        facts[("format", "workbook")] = "BIFF5"
    return facts, formulas


# ----------------------------------------------------------- libreoffice --

NS = {"m": "http://schemas.openxmlformats.org/spreadsheetml/2006/main",
      "r": "http://schemas.openxmlformats.org/officeDocument/2006/relationships",
      "rel": "http://schemas.openxmlformats.org/package/2006/relationships"}


def convert_all(paths, work):
    """Converts every file to .xlsx in one soffice run; {path: xlsx path}."""
    inputs = os.path.join(work, "in")
    os.makedirs(inputs, exist_ok=True)
    names = {}
    for i, p in enumerate(paths):
        copy = os.path.join(inputs, "f%03d.xls" % i)
        shutil.copyfile(p, copy)
        names[p] = os.path.join(work, "f%03d.xlsx" % i)
    profile = "file://" + os.path.join(work, "profile")
    if shutil.which("soffice") is None:
        raise RuntimeError("soffice not found (Debian package libreoffice-calc-nogui)")
    run = subprocess.run(["soffice", "-env:UserInstallation=" + profile, "--headless",
                          "--convert-to", "xlsx", "--outdir", work]
                         + [os.path.join(inputs, "f%03d.xls" % i) for i in range(len(paths))],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    return names, run.stderr.decode("utf-8", "replace")


def attrs(element, skip=()):
    if element is None:
        return None
    return {k.split("}")[-1]: v for k, v in sorted(element.attrib.items())
            if k.split("}")[-1] not in skip}


def colour_of(element):
    return attrs(element) if element is not None else None


def lo_styles(z):
    root = ET.fromstring(z.read("xl/styles.xml"))
    numfmts = {n.get("numFmtId"): n.get("formatCode")
               for n in root.iterfind("m:numFmts/m:numFmt", NS)}
    fonts = []
    for f in root.iterfind("m:fonts/m:font", NS):
        fonts.append({child.tag.split("}")[-1]: attrs(child) for child in f})
    fills = [{child.tag.split("}")[-1]: {"type": attrs(child),
                                         **{c.tag.split("}")[-1]: attrs(c) for c in child}}
              for child in f} for f in root.iterfind("m:fills/m:fill", NS)]
    borders = []
    for b in root.iterfind("m:borders/m:border", NS):
        sides = {}
        for side in b:
            if side.get("style"):
                sides[side.tag.split("}")[-1]] = [side.get("style"),
                                                  colour_of(side.find("m:color", NS))]
        borders.append(sides)
    styles = []
    for xf in root.iterfind("m:cellXfs/m:xf", NS):
        num = xf.get("numFmtId", "0")
        styles.append({
            "font": fonts[int(xf.get("fontId", 0))],
            "number format": numfmts.get(num, "builtin %s" % num),
            "fill": fills[int(xf.get("fillId", 0))],
            "borders": borders[int(xf.get("borderId", 0))],
            "alignment": attrs(xf.find("m:alignment", NS)),
            "cell protection": attrs(xf.find("m:protection", NS)),
        })
    return styles


def lo_facts(xlsx):
    facts = {}
    z = zipfile.ZipFile(xlsx)
    styles = lo_styles(z)
    strings = []
    if "xl/sharedStrings.xml" in z.namelist():
        for si in ET.fromstring(z.read("xl/sharedStrings.xml")).iterfind("m:si", NS):
            strings.append("".join(t.text or "" for t in si.iter("{%s}t" % NS["m"])))
    book = ET.fromstring(z.read("xl/workbook.xml"))
    rels = {r.get("Id"): r.get("Target") for r in
            ET.fromstring(z.read("xl/_rels/workbook.xml.rels")).iterfind("rel:Relationship", NS)}
    sheets = [(s.get("name"), s.get("state", "visible"), rels[s.get("{%s}id" % NS["r"])])
              for s in book.iterfind("m:sheets/m:sheet", NS)]
    facts[("sheets", "workbook")] = [[n, state] for n, state, _ in sheets]
    for d in book.iterfind("m:definedNames/m:definedName", NS):
        if d.get("name").startswith(("_xlnm.", "Excel_BuiltIn_")) and not CELL_REFERENCE.search(d.text or ""):
            continue
        facts[("defined name", "%s (%s)" % (d.get("name"), d.get("localSheetId", "workbook")))] = d.text
    for name, _, target in sheets:
        root = ET.fromstring(z.read("xl/" + target))
        view = root.find("m:sheetViews/m:sheetView", NS)
        pane = view.find("m:pane", NS) if view is not None else None
        view_facts = attrs(view, ("tabSelected", "workbookViewId", "zoomScalePageLayoutView",
                                  "zoomScaleSheetLayoutView")) or {}
        view_facts.update({"pane " + k: v for k, v in (attrs(pane) or {}).items()})
        facts[("sheet view", name)] = view_facts
        facts[("protection", name)] = attrs(root.find("m:sheetProtection", NS))
        facts[("default sizes", name)] = attrs(root.find("m:sheetFormatPr", NS))
        facts[("merges", name)] = sorted(m.get("ref") for m in root.iterfind("m:mergeCells/m:mergeCell", NS))
        facts[("autofilter", name)] = attrs(root.find("m:autoFilter", NS))
        facts[("conditional formats", name)] = [
            [cf.get("sqref")] + [[attrs(rule, ("priority", "dxfId"))] +
                                 [f.text for f in rule.iterfind("m:formula", NS)] for rule in cf]
            for cf in root.iterfind("m:conditionalFormatting", NS)]
        facts[("data validations", name)] = [
            [attrs(dv)] + [f.text for f in dv] for dv in root.iterfind("m:dataValidations/m:dataValidation", NS)]
        col_styles = {}
        for c in root.iterfind("m:cols/m:col", NS):
            for col in range(int(c.get("min")) - 1, min(int(c.get("max")), 256)):
                facts[("column", "%s!%s" % (name, col_name(col)))] = {
                    k: c.get(k) for k in ("width", "hidden")}
                col_styles[col] = int(c.get("style", 0))
        sheet_rels = {}
        rel_part = "xl/worksheets/_rels/%s.rels" % os.path.basename(target)
        if rel_part in z.namelist():
            for r in ET.fromstring(z.read(rel_part)).iterfind("rel:Relationship", NS):
                sheet_rels[r.get("Id")] = (r.get("Type").rsplit("/", 1)[-1], r.get("Target"))
        for h in root.iterfind("m:hyperlinks/m:hyperlink", NS):
            target_ = sheet_rels.get(h.get("{%s}id" % NS["r"]), (None, None))[1]
            facts[("hyperlink", "%s!%s" % (name, h.get("ref")))] = [target_, h.get("location")]
        for kind, target_ in sheet_rels.values():
            if kind == "comments":
                comments = ET.fromstring(z.read(os.path.normpath("xl/worksheets/" + target_)))
                for c in comments.iterfind("m:commentList/m:comment", NS):
                    text = "".join(t.text or "" for t in c.iter("{%s}t" % NS["m"]))
                    facts[("comment", "%s!%s" % (name, c.get("ref")))] = text
        row_styles = {}
        for row in root.iterfind("m:sheetData/m:row", NS):
            r = int(row.get("r"))
            facts[("row", "%s!%d" % (name, r))] = {"ht": row.get("ht"),
                                                   "hidden": row.get("hidden", "false")}
            if row.get("customFormat") in ("1", "true"):
                row_styles[r - 1] = int(row.get("s", 0))
            for c in row.iterfind("m:c", NS):
                where = "%s!%s" % (name, c.get("r"))
                for aspect, value in styles[int(c.get("s", 0))].items():
                    facts[(aspect, where)] = value
                v = c.find("m:v", NS)
                f = c.find("m:f", NS)
                kind = c.get("t", "n")
                if f is not None:
                    facts[("formula", where)] = f.text
                if v is None and c.find("m:is", NS) is None:
                    continue
                if kind == "s":
                    value = strings[int(v.text)]
                elif kind == "inlineStr":
                    value = "".join(t.text or "" for t in c.iter("{%s}t" % NS["m"]))
                elif kind in ("str", "e"):
                    value = v.text
                elif kind == "b":
                    value = v.text in ("1", "true")
                else:
                    value = float(v.text)
                facts[("value", where)] = value
        default_height = (root.find("m:sheetFormatPr", NS).get("defaultRowHeight")
                          if root.find("m:sheetFormatPr", NS) is not None else None)
        facts[("fallback", name)] = (row_styles, col_styles, styles,
                                     {"ht": default_height, "hidden": "false"})
    return facts


def lo_fill_gaps(facts, other):
    fill_gaps(facts, other, lambda fallback, style: fallback[2][0 if style is None else style])


# ------------------------------------------------------------ comparison --

def compare(reader, template, result, filled, computed):
    """Differences between two fact maps; filled cells take their expected
    value, computed cells their expected number (LibreOffice only)."""
    found = []
    keys = set(template) | set(result) | {("value", where) for where in filled}
    for key in sorted(keys, key=str):
        aspect, where = key
        if aspect == "fallback":
            continue
        want = template.get(key)
        if aspect == "value" and where in filled:
            want = filled[where]
        elif aspect == "value" and where in computed:
            if reader != "libreoffice":
                continue
            want = computed[where]
        got = result.get(key)
        if isinstance(want, dict) and isinstance(got, dict):
            # Only the parts that differ.
            changed = [k for k in set(want) | set(got) if not same(want.get(k), got.get(k), k)]
            want = {k: want.get(k) for k in changed}
            got = {k: got.get(k) for k in changed}
        if not same(want, got):
            found.append({"reader": reader, "aspect": aspect, "where": where,
                          "template": want, "result": got})
    return found


def summarise(found):
    aspects = {}
    for d in found:
        key = "%s: %s" % (d["reader"], d["aspect"])
        entry = aspects.setdefault(key, {"count": 0, "examples": []})
        entry["count"] += 1
        if len(entry["examples"]) < EXAMPLES:
            entry["examples"].append({k: d[k] for k in ("where", "template", "result")})
    lines = []
    for key, entry in sorted(aspects.items()):
        lines.append("%s: %d difference(s)" % (key, entry["count"]))
        for e in entry["examples"]:
            lines.append("  %s: template %s, result %s" % (
                e["where"], json.dumps(e["template"], sort_keys=True, default=str),
                json.dumps(e["result"], sort_keys=True, default=str)))
    return {"ok": not found, "count": len(found), "aspects": aspects, "text": "\n".join(lines)}


def check_pair(pair, converted):
    filled = pair.get("filled", {})
    computed = pair.get("computed", {})
    found = []
    book_names = [s.name for s in xlrd.open_workbook(pair["template"], on_demand=True).sheets()]
    t_records, t_formulas = record_facts(pair["template"], book_names)
    r_names = [s.name for s in xlrd.open_workbook(pair["result"], on_demand=True).sheets()]
    r_records, r_formulas = record_facts(pair["result"], r_names)
    found += compare("records", t_records, r_records, {}, {})
    t_formulas -= set(filled)
    for where in sorted(t_formulas ^ (r_formulas - set(filled))):
        found.append({"reader": "records", "aspect": "formula cell", "where": where,
                      "template": where in t_formulas, "result": where in r_formulas})
    t_xlrd = xlrd_facts(pair["template"], t_formulas)
    r_xlrd = xlrd_facts(pair["result"], t_formulas)
    xlrd_fill_gaps(t_xlrd, r_xlrd)
    xlrd_fill_gaps(r_xlrd, t_xlrd)
    found += compare("xlrd", t_xlrd, r_xlrd, filled, {})
    if converted is not None:
        t_lo, r_lo = converted.get(pair["template"]), converted.get(pair["result"])
        if not (t_lo and os.path.exists(t_lo)):
            found.append({"reader": "libreoffice", "aspect": "conversion", "where": "template",
                          "template": "converted", "result": "not converted"})
        elif not (r_lo and os.path.exists(r_lo)):
            found.append({"reader": "libreoffice", "aspect": "conversion", "where": "result",
                          "template": "converted", "result": "not converted"})
        else:
            t_facts, r_facts = lo_facts(t_lo), lo_facts(r_lo)
            lo_fill_gaps(t_facts, r_facts)
            lo_fill_gaps(r_facts, t_facts)
            found += compare("libreoffice", t_facts, r_facts, filled, computed)
    return found


def main(argv):
    args = argv[1:]
    use_lo = "--no-libreoffice" not in args
    args = [a for a in args if a != "--no-libreoffice"]
    if len(args) == 1:
        with open(args[0], encoding="utf-8") as f:
            job = json.load(f)
    elif len(args) == 2:
        job = {"pairs": [{"name": "pair", "template": args[0], "result": args[1]}]}
    else:
        sys.stderr.write(__doc__)
        return 2
    report = {"pairs": {}}
    with tempfile.TemporaryDirectory(prefix="template_compare_") as work:
        converted = None
        if use_lo:
            paths = []
            for pair in job["pairs"]:
                paths += [pair["template"], pair["result"]]
            try:
                converted, log = convert_all(paths, work)
            except (RuntimeError, subprocess.TimeoutExpired) as error:
                sys.stderr.write("template_compare.py: %s\n" % error)
                return 2
            report["soffice"] = log.strip()[-2000:]
        for pair in job["pairs"]:
            try:
                report["pairs"][pair["name"]] = summarise(check_pair(pair, converted))
            except Exception as error:  # a file no reader takes is a finding, not a crash
                report["pairs"][pair["name"]] = {
                    "ok": False, "count": 1, "aspects": {},
                    "error": "%s: %s" % (type(error).__name__, error)}
    json.dump(report, sys.stdout, indent=1, sort_keys=True, default=str)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
