#pragma once
// Compound File Binary container: writes version-3 files, reads versions 3
// and 4. Everything in memory: the caller reads or writes the file's bytes.
// The reader (CfbReader.h) and the writer (CfbWriter.h) are separate units
// sharing CfbFormat.h; this header gives callers all three.

#include "workbook/CfbFormat.h"
#include "workbook/CfbReader.h"
#include "workbook/CfbWriter.h"
