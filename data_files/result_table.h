#pragma once

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data_files/number_text.h"

namespace stagesim {

// The six column titles in Shift-JIS, exactly 75 bytes, without the line end.
inline constexpr std::string_view RESULT_HEADER{
    "\x8E\x9E\x8A\xD4(s)\t"
    "\xC5\xAF\xC4\x95\xCF\x88\xCA(mm)\t"
    "\xBD\xC3\xB0\xBC\xDE\x95\xCF\x88\xCA(mm)\t"
    "\x90\xA7\x8C\xE4\x93\x64\x97\xAC(A)\t"
    "\xC5\xAF\xC4\x91\xAC\x93x(mm/s)\t"
    "\xBD\xC3\xB0\xBC\xDE\x91\xAC\x93x(mm/s)",
    75};
inline constexpr std::string_view RESULT_LINE_END{"\r\n"};

// One line of the result table, in the order of its columns.
struct ResultRow {
  double elapsed_time_s;
  double nut_position_mm;
  double stage_position_mm;
  double control_current_a;
  double nut_velocity_mm_s;
  double stage_velocity_mm_s;
};

// A row can be far longer than 255 characters when a run diverges; it is
// always written whole.
inline constexpr std::size_t RESULT_ROW_MAX_CHARS = 6 * FIXED6_MAX_CHARS + 5 + 2;

// Writes the row's text with its tabs and CR LF; returns the end. No terminator.
char* format_result_row(char* out, const ResultRow& row);

// Streams a result table into an open binary stream through a large buffer.
// The stream stays the caller's. After a failed write every later call fails
// too, and error() says why.
class ResultTableWriter {
 public:
  ResultTableWriter(std::FILE* stream, std::string target_name);

  bool write_header();
  bool write_row(const ResultRow& row);
  // Hands every buffered byte to the stream and flushes it.
  bool finish();
  const std::string& error() const { return error_; }

 private:
  bool flush_buffer();
  bool append(std::string_view bytes);

  std::FILE* stream_;
  std::string target_name_;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
  std::string error_;
};

}  // namespace stagesim
