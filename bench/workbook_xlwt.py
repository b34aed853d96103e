#!/usr/bin/python3
"""The workbook benchmark's workloads written with xlwt, the reference.

Usage: /usr/bin/python3 workbook_xlwt.py RUNS        -> JSON {"W1": [s...], "W1 cpu": [s...],
                                                               "W2": [s...], "W2 cpu": [s...]}
       (wall time from perf_counter, CPU time, user + sys, from process_time)
       /usr/bin/python3 workbook_xlwt.py --once W1|W2 -> builds and saves one workbook

The data come from the same formulas as bench/workbook_data.h, and the
workbooks hold what bench/workbook_bench.cpp writes: W1 formats every cell of
A1:AZ5000 (blank cells included), W2 writes plain values.
"""

import json
import os
import sys
import tempfile
import time

import xlwt

W1_ROWS, W1_COLUMNS, W1_TEXT_COLUMNS = 5000, 20, 15
W2_ROWS, W2_COLUMNS, W2_TEXT_COLUMNS = 50000, 10, 5
W1_NUMERIC_HEADERS = ["Unit Price", "Cost", "Net Value", "Hits", "Turns"]


def bench_text(row, column):
    key = (row * 7919 + column * 104729) % 100000
    return "Item %d c%d" % (key, column)


def bench_number(row, column):
    return ((row * 31 + column * 17) % 100000) / 100.0


def w1_table():
    rows = []
    for r in range(W1_ROWS):
        row = []
        for c in range(W1_COLUMNS):
            numeric = c >= W1_TEXT_COLUMNS
            if r == 0:
                row.append(W1_NUMERIC_HEADERS[c - W1_TEXT_COLUMNS] if numeric else "Field %d" % (c + 1))
            elif numeric:
                row.append(bench_number(r, c))
            else:
                row.append(bench_text(r, c))
        rows.append(row)
    return rows


def w2_table():
    return [[bench_text(r, c) if c < W2_TEXT_COLUMNS else bench_number(r, c)
             for c in range(W2_COLUMNS)] for r in range(W2_ROWS)]


def w1(path, table):
    book = xlwt.Workbook()
    sheet = book.add_sheet("Data")
    text = xlwt.easyxf("font: name Arial, height 200", num_format_str="@")
    header = xlwt.easyxf("font: name Arial, height 200, bold on", num_format_str="@")
    general = xlwt.easyxf("font: name Arial, height 200", num_format_str="General")
    general_header = xlwt.easyxf("font: name Arial, height 200, bold on", num_format_str="General")
    for c in range(52):
        sheet.col(c).width = 4022
    for r in range(W1_ROWS):
        values = table[r]
        row = sheet.row(r)
        for c in range(52):
            numeric = W1_TEXT_COLUMNS <= c < W1_COLUMNS
            if r == 0:
                style = general_header if numeric else header
            else:
                style = general if numeric else text
            if c < W1_COLUMNS:
                row.write(c, values[c], style)
            else:
                row.set_cell_blank(c, style)
        if r % 1000 == 999:
            sheet.flush_row_data()
    book.save(path)


def w2(path, table):
    book = xlwt.Workbook()
    sheet = book.add_sheet("Sheet1")
    for r, values in enumerate(table):
        row = sheet.row(r)
        for c, value in enumerate(values):
            row.write(c, value)
        if r % 1000 == 999:
            sheet.flush_row_data()
    book.save(path)


WORKLOADS = {"W1": (w1, w1_table), "W2": (w2, w2_table)}


def main(argv):
    folder = os.environ.get("VELMORA_BENCH_DIR", tempfile.gettempdir())
    if len(argv) == 3 and argv[1] == "--once":
        run, make = WORKLOADS[argv[2]]
        path = os.path.join(folder, "xlwt_once_%d.xls" % os.getpid())
        run(path, make())
        os.remove(path)
        return 0
    runs = int(argv[1]) if len(argv) > 1 else 5
    times = {}
    for name, (run, make) in WORKLOADS.items():
        table = make()
        path = os.path.join(folder, "xlwt_%s_%d.xls" % (name, os.getpid()))
        times[name] = []
        times[name + " cpu"] = []
        for _ in range(runs):
            start, start_cpu = time.perf_counter(), time.process_time()
            run(path, table)
            times[name].append(time.perf_counter() - start)
            times[name + " cpu"].append(time.process_time() - start_cpu)
        os.remove(path)
    json.dump(times, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
