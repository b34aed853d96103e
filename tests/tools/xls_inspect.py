#!/usr/bin/python3
"""Prints what independent readers see in an .xls file, as one JSON object.

Usage: /usr/bin/python3 xls_inspect.py [--cfb-only] FILE

olefile (strict: incorrect structures are errors) gives the compound file's
storages and streams with their sizes and the CRC-32 (zlib's) of each
stream's bytes. Unless --cfb-only is given, xlrd (formatting_info=True) then
gives the workbook: datemode, defined names, and for every sheet each
non-empty cell with its type, value, number format and font, and the column
widths. Exits with status 2 and a message on standard error when a reader
refuses the file.

Debian's python3-olefile and python3-xlrd belong to /usr/bin/python3; run the
script with that interpreter.
"""

import json
import sys
import zlib

import olefile


def inspect_container(path):
    ole = olefile.OleFileIO(path, raise_defects=olefile.DEFECT_INCORRECT)
    try:
        streams = []
        storages = []
        for entry in ole.listdir(streams=True, storages=True):
            name = "/".join(entry)
            kind = ole.get_type(entry)
            if kind == olefile.STGTY_STORAGE:
                storages.append(name)
            elif kind == olefile.STGTY_STREAM:
                data = ole.openstream(entry).read()
                size = ole.get_size(entry)
                if len(data) != size:
                    raise ValueError("stream %s: read %d bytes of %d" % (name, len(data), size))
                streams.append({"path": name, "size": size, "crc32": zlib.crc32(data)})
        return {
            "major_version": ole.dll_version,
            "sector_size": ole.sector_size,
            "streams": streams,
            "storages": storages,
        }
    finally:
        ole.close()


def json_value(value):
    """Makes xlrd's values JSON-safe (references and the like become text)."""
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    if isinstance(value, (list, tuple)):
        return [json_value(v) for v in value]
    return str(value)


CELL_TYPES = {0: "empty", 1: "text", 2: "number", 3: "date", 4: "boolean", 5: "error", 6: "blank"}


def inspect_workbook(path):
    import xlrd

    book = xlrd.open_workbook(path, formatting_info=True, logfile=sys.stderr)
    sheets = []
    for sheet in book.sheets():
        cells = []
        for row in range(sheet.nrows):
            for col in range(sheet.row_len(row)):
                cell = sheet.cell(row, col)
                if cell.ctype == xlrd.XL_CELL_EMPTY:
                    continue
                value = cell.value
                if cell.ctype == xlrd.XL_CELL_BOOLEAN:
                    value = bool(value)
                elif cell.ctype == xlrd.XL_CELL_ERROR:
                    value = xlrd.error_text_from_code.get(value, "#%d" % value)
                elif cell.ctype == xlrd.XL_CELL_BLANK:
                    value = None
                xf = book.xf_list[cell.xf_index]
                font = book.font_list[xf.font_index]
                fmt = book.format_map.get(xf.format_key)
                cells.append({
                    "row": row,
                    "col": col,
                    "type": CELL_TYPES[cell.ctype],
                    "value": value,
                    "xf": cell.xf_index,
                    "format": fmt.format_str if fmt else None,
                    "font": {
                        "name": font.name,
                        "bold": bool(font.bold),
                        "italic": bool(font.italic),
                        "height": font.height,
                        "colour_index": font.colour_index,
                    },
                })
        widths = []
        for col in sorted(sheet.colinfo_map):
            info = sheet.colinfo_map[col]
            widths.append({"col": col, "width": info.width, "hidden": bool(info.hidden)})
        sheets.append({
            "name": sheet.name,
            "nrows": sheet.nrows,
            "ncols": sheet.ncols,
            "cells": cells,
            "colwidths": widths,
            "merged": [list(m) for m in sheet.merged_cells],
        })
    names = []
    for name in book.name_obj_list:
        result = name.result
        names.append({
            "name": name.name,
            "scope": name.scope,
            "hidden": bool(name.hidden),
            "builtin": bool(name.builtin),
            "formula": result.text if result is not None else None,
            "result": json_value(result.value) if result is not None else None,
        })
    return {
        "biff_version": book.biff_version,
        "datemode": book.datemode,
        "sheets": sheets,
        "names": names,
    }


def main(argv):
    args = argv[1:]
    cfb_only = False
    if args and args[0] == "--cfb-only":
        cfb_only = True
        args = args[1:]
    if len(args) != 1:
        sys.stderr.write("usage: xls_inspect.py [--cfb-only] FILE\n")
        return 2
    path = args[0]
    try:
        report = inspect_container(path)
    except Exception as error:  # any refusal is the answer, not a crash
        sys.stderr.write("olefile: %s: %s\n" % (type(error).__name__, error))
        return 2
    if not cfb_only:
        try:
            report.update(inspect_workbook(path))
        except Exception as error:
            sys.stderr.write("xlrd: %s: %s\n" % (type(error).__name__, error))
            return 2
    json.dump(report, sys.stdout, sort_keys=True)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
