#pragma once
// Internal to the workbook reader, not for callers: the records of the
// workbook globals substream, which fill the read state's numbers.

#include <cstdint>
#include <span>
#include <vector>

#include "workbook/XlsReadState.h"
#include "workbook/XlsRecordStream.h"

namespace velmora {

class TXlsGlobalsReader {
 public:
  explicit TXlsGlobalsReader(TXlsReadState& state) : state_(state) {}

  // One globals record but BOF and EOF: 0 to go on, else the open's result.
  int Record(const TXLSRecord& r);
  // The end of the globals: names can be read now that every sheet is known.
  // Only the first call does anything.
  void End();
  bool Done() const { return globals_done_; }

 private:
  void ExternSheet(std::span<const std::uint8_t> b);
  int Font(std::span<const std::uint8_t> b);
  void Xf(std::span<const std::uint8_t> b);
  void Style(std::span<const std::uint8_t> b);
  void BoundSheet(std::span<const std::uint8_t> b);
  void Sst(const TXLSRecord& r);
  void Name(std::span<const std::uint8_t> b);

  TXlsReadState& state_;
  bool globals_done_ = false;
  bool file_styles_ = false;
  std::vector<std::vector<std::uint8_t>> held_names_;
};

}  // namespace velmora
