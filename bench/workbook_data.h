#pragma once
// Deterministic data of the workbook benchmarks. bench/workbook_xlwt.py
// computes the same values with the same formulas, so both writers store
// identical workbooks.

#include <cstdint>
#include <string>

namespace velmora::bench {

// W1: 5000 rows (a header and 4999 data rows) of 20 columns; the last five
// are numeric (their headers make them numeric for the export).
inline constexpr int kW1Rows = 5000;
inline constexpr int kW1Columns = 20;
inline constexpr int kW1TextColumns = 15;
// W2: 50,000 rows of 10 columns, 5 texts then 5 numbers, no header.
inline constexpr int kW2Rows = 50000;
inline constexpr int kW2Columns = 10;
inline constexpr int kW2TextColumns = 5;

inline const char* const kW1NumericHeaders[] = {"Unit Price", "Cost", "Net Value", "Hits", "Turns"};

// Row and column 0-based.
inline std::string BenchText(int row, int column) {
  std::uint32_t key = (static_cast<std::uint32_t>(row) * 7919u + column * 104729u) % 100000u;
  return "Item " + std::to_string(key) + " c" + std::to_string(column);
}

inline double BenchNumber(int row, int column) {
  return static_cast<double>((row * 31 + column * 17) % 100000) / 100.0;
}

}  // namespace velmora::bench
