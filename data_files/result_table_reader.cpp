#include "data_files/result_table_reader.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <limits>

#include "data_files/file_io.h"
#include "data_files/number_text.h"

namespace stagesim {
namespace {

// A row of six of the longest numbers is under 2000 characters; a far longer
// line is no row, and must not make the reader hold an unbounded line.
constexpr std::size_t MAX_LINE_CHARS = 4096;

}  // namespace

std::optional<ResultRow> parse_result_row(std::string_view text) {
  std::array<double, 6> values{};
  std::size_t field = 0;
  while (true) {
    const std::size_t tab = text.find('\t');
    if (field == values.size()) return std::nullopt;
    // C libraries print a NaN as "nan" or "-nan"; both read back.
    const auto value = parse_whole_real(text.substr(0, tab));
    if (!value) return std::nullopt;
    values[field++] = *value;
    if (tab == std::string_view::npos) break;
    text.remove_prefix(tab + 1);
  }
  if (field != values.size()) return std::nullopt;
  return ResultRow{values[0], values[1], values[2], values[3], values[4], values[5]};
}

ResultTableParser::ResultTableParser(std::string source_name, RowSink accept_row)
    : source_name_(std::move(source_name)), accept_row_(std::move(accept_row)) {}

bool ResultTableParser::fail(const std::string& what) {
  error_ = source_name_ + ":" + std::to_string(line_number_) + ": " + what;
  return false;
}

bool ResultTableParser::take_line(std::string_view line) {
  ++line_number_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line_number_ == 1) {
    if (line.rfind("# stagesim sweep", 0) == 0) {
      return fail("a sweep CSV, not a result table (tools/plot_sweep.py draws sweeps)");
    }
    if (line != RESULT_HEADER) return fail("not a result table: the first line is not its header");
    return true;
  }
  const auto row = parse_result_row(line);
  if (!row) return fail("expected six numbers separated by tabs");
  ++rows_;
  accept_row_(*row);
  return true;
}

bool ResultTableParser::feed(std::string_view bytes) {
  if (!error_.empty()) return false;
  while (!bytes.empty()) {
    const std::size_t line_end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, line_end);
    if (pending_line_.size() + piece.size() > MAX_LINE_CHARS) {
      ++line_number_;
      return fail("line longer than " + std::to_string(MAX_LINE_CHARS) + " characters");
    }
    if (line_end == std::string_view::npos) {
      pending_line_.append(piece);
      return true;
    }
    bool taken;
    if (pending_line_.empty()) {
      taken = take_line(piece);
    } else {
      pending_line_.append(piece);
      taken = take_line(pending_line_);
      pending_line_.clear();
    }
    if (!taken) return false;
    bytes.remove_prefix(line_end + 1);
  }
  return true;
}

bool ResultTableParser::finish() {
  if (!error_.empty()) return false;
  if (!pending_line_.empty()) {
    const std::string last = std::move(pending_line_);
    pending_line_.clear();
    if (!take_line(last)) return false;
  }
  if (line_number_ == 0) {
    line_number_ = 1;
    return fail("empty file, not a result table");
  }
  if (rows_ == 0) {
    ++line_number_;
    return fail("no rows after the header");
  }
  return true;
}

std::optional<std::string> read_result_table(std::FILE* stream, const std::string& source_name,
                                             const ResultTableParser::RowSink& accept_row) {
  ResultTableParser parser(source_name, accept_row);
  char chunk[65536];
  while (true) {
    const std::size_t got = std::fread(chunk, 1, sizeof chunk, stream);
    if (!parser.feed(std::string_view(chunk, got))) return parser.error();
    if (got < sizeof chunk) break;
  }
  if (std::ferror(stream)) {
    return "cannot read " + source_name + ": " + describe_errno(errno != 0 ? errno : EIO);
  }
  if (!parser.finish()) return parser.error();
  return std::nullopt;
}

}  // namespace stagesim
