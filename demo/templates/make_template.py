#!/usr/bin/python3
"""Makes customers.xls, the demo's report template, with xlwt (Debian's
python3-xlwt):

  sheet "Customers"  A1 title; A3:D3 the headers; A4:D53 the formatted data
                     area; the defined names Customer, City, Value and Since
                     on A4..D4, where the demo's query writes its columns of
                     those names downwards; F1 "Printed", G1 named Printed
                     for a column written once.

Run it from anywhere; the file is committed and the demo only copies it.
"""

import os
import sys

import xlwt

HERE = os.path.dirname(os.path.abspath(__file__))
# xlwt writes no defined names: the project's template maker knows how to
# add their NAME records.
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "fixtures", "templates"))
from make_templates import XlwtBookWithNames  # noqa: E402

DATA_ROWS = 50


def main():
    book = XlwtBookWithNames(encoding="utf-8")
    # (name, first row, last row, first column, last column), counted from 0.
    book.names = [("Customer", 3, 3, 0, 0), ("City", 3, 3, 1, 1), ("Value", 3, 3, 2, 2),
                  ("Since", 3, 3, 3, 3), ("Printed", 0, 0, 6, 6)]
    sheet = book.add_sheet("Customers")
    sheet.write(0, 0, "Customer balances", xlwt.easyxf("font: bold on, height 280"))
    sheet.write(0, 5, "Printed", xlwt.easyxf("align: horiz right"))
    header = xlwt.easyxf("font: bold on; pattern: pattern solid, fore_colour gray25; "
                         "borders: bottom thin")
    for col, text in enumerate(["Customer", "City", "Balance", "Customer since"]):
        sheet.write(2, col, text, header)
    text = xlwt.easyxf("borders: bottom dotted, bottom_colour gray50")
    money = xlwt.easyxf("borders: bottom dotted, bottom_colour gray50", num_format_str="#,##0.00")
    for row in range(3, 3 + DATA_ROWS):
        for col in range(4):
            sheet.write(row, col, None, money if col == 2 else text)
    for col, width in enumerate([24, 18, 12, 16]):
        sheet.col(col).width = width * 256
    book.save(os.path.join(HERE, "customers.xls"))


if __name__ == "__main__":
    main()
