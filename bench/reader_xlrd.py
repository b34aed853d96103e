#!/usr/bin/python3
"""The reader benchmark's work done by xlrd: open FILE and read every cell's
value, summing the numbers and the text lengths, RUNS times.

Usage: /usr/bin/python3 bench/reader_xlrd.py FILE RUNS
Prints {"times": [wall seconds...], "cpu": [user + sys seconds...], "numbers": sum,
"text_length": n, "cells": n}.
"""

import json
import sys
import time

import xlrd


def open_and_read(path):
    numbers = 0.0
    text_length = 0
    cells = 0
    book = xlrd.open_workbook(path)
    for sheet in book.sheets():
        for row in range(sheet.nrows):
            for value in sheet.row_values(row):
                if isinstance(value, float):
                    numbers += value
                    cells += 1
                elif isinstance(value, str) and value != "":
                    text_length += len(value)
                    cells += 1
    return numbers, text_length, cells


def main(argv):
    path, runs = argv[1], int(argv[2])
    times = []
    cpu = []
    sums = None
    for _ in range(runs):
        start = time.perf_counter()
        start_cpu = time.process_time()
        sums = open_and_read(path)
        cpu.append(time.process_time() - start_cpu)
        times.append(time.perf_counter() - start)
    json.dump({"times": times, "cpu": cpu, "numbers": sums[0], "text_length": sums[1], "cells": sums[2]},
              sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main(sys.argv)
