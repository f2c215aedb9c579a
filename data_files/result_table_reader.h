#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "data_files/result_table.h"

namespace stagesim {

// Reads a result table back, row by row, without holding it. The header must
// be the table's own; every later line must hold six numbers separated by
// tabs (LF or CR LF; a missing line end at the very end is accepted).
class ResultTableParser {
 public:
  using RowSink = std::function<void(const ResultRow&)>;
  ResultTableParser(std::string source_name, RowSink accept_row);

  // Returns false once the input is known to be no result table; error() then
  // names the source, the line and what is wrong.
  bool feed(std::string_view bytes);
  bool finish();
  const std::string& error() const { return error_; }
  std::size_t rows() const { return rows_; }

 private:
  bool take_line(std::string_view line);
  bool fail(const std::string& what);

  std::string source_name_;
  RowSink accept_row_;
  std::string pending_line_;
  std::size_t line_number_ = 0;  // of the line being read, from 1
  std::size_t rows_ = 0;
  std::string error_;
};

// One row's text to its six numbers (the tabs, no line end); nothing when the
// text is not six numbers.
std::optional<ResultRow> parse_result_row(std::string_view text);

// Streams a whole open stream through a parser. On failure, one line naming
// source_name, the line and the reason.
std::optional<std::string> read_result_table(std::FILE* stream, const std::string& source_name,
                                             const ResultTableParser::RowSink& accept_row);

}  // namespace stagesim
