#pragma once

#include <array>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data_files/parameter_set.h"

namespace stagesim {

// The parameter file split into tab-separated fields: 10 columns, 100 lines,
// 199 characters per field plus its terminator. Input beyond these limits is
// dropped, so memory stays fixed whatever the file holds.
struct ParameterGrid {
  static constexpr int COLUMNS = 10;
  static constexpr int LINES = 100;
  static constexpr int FIELD_SIZE = 200;
  std::array<char, COLUMNS * LINES * FIELD_SIZE> cells{};  // every unfilled cell reads as ""

  // The field up to its first NUL, as a C reader would see it.
  std::string_view field(int column, int line) const;
};

// Nothing past the grid's last line counts, nor anything past the first
// MiB: a reader stops there, so an endless input (a device, a pipe) ends.
inline constexpr std::size_t PARAMETER_READ_LIMIT_BYTES = std::size_t{1} << 20;

// Splits bytes into a grid chunk by chunk, so a file need not be held whole.
class ParameterGridSplitter {
 public:
  explicit ParameterGridSplitter(ParameterGrid& grid) : grid_(grid) {}
  // Bytes past either bound are left out.
  void feed(std::string_view bytes);
  // The last line has ended or the byte limit is reached: more cannot count.
  bool full() const { return line_ >= ParameterGrid::LINES || fed_bytes_ >= PARAMETER_READ_LIMIT_BYTES; }

 private:
  ParameterGrid& grid_;
  int column_ = 0;
  int line_ = 0;
  int position_ = 0;
  std::size_t fed_bytes_ = 0;
};

// Lines from here to the grid's last may name a model option; those before
// hold line 0 and the 21 fields, and those after are never read.
inline constexpr int FIRST_MODEL_OPTION_LINE = 22;

// The line that gives the named model option its value: the lowest from 22
// to 99 whose column 0, as the grid holds it, is the name byte for byte (case
// counts, no space trimmed). Nothing when no line names it.
std::optional<int> model_option_line(const ParameterGrid& grid, std::string_view name);

// Each of the 21 values is the third field (column 2) of lines 1 to 21, and
// each model option the third field of its line (0 when no line names it).
ParameterSet parameters_from_grid(const ParameterGrid& grid);

// What the author of the file should hear about its lines 22 to 99, one line
// per problem: a model option named twice (which line counts), and a column 0
// that misses an option's name by a slip (did you mean it).
std::vector<std::string> model_option_warnings(const ParameterGrid& grid);

// A parameter file's bytes split into a grid (held apart: it is 200,000 bytes).
std::unique_ptr<ParameterGrid> parameter_grid_of(std::string_view bytes);

// The whole reading of a parameter file's bytes.
ParameterSet parse_parameter_text(std::string_view bytes);

// Reads the file into params, up to the splitter's bounds. On failure returns
// one line naming the file and the reason, and leaves params as it was. With
// warnings, puts there the file's model_option_warnings, each after the
// file's name.
std::optional<std::string> load_parameter_file(const std::filesystem::path& path,
                                               ParameterSet& params,
                                               std::vector<std::string>* warnings = nullptr);

// The same from a file opened already (in binary mode); name is the file's
// for messages.
std::optional<std::string> read_parameter_file(std::FILE* file, const std::string& name,
                                               ParameterSet& params,
                                               std::vector<std::string>* warnings = nullptr);

}  // namespace stagesim
