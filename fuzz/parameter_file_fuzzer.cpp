// Any bytes as a parameter file: the reader must give a ParameterSet, never
// crash, read out of bounds or overflow.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "data_files/parameter_fields.h"
#include "data_files/parameter_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const stagesim::ParameterSet params = stagesim::parse_parameter_text(bytes);
  // Fed in pieces the reader must agree with itself. Compared as text, since
  // a NaN is never == itself.
  stagesim::ParameterGrid grid;
  stagesim::ParameterGridSplitter splitter(grid);
  for (std::size_t at = 0; at < size; at += 7) splitter.feed(bytes.substr(at, 7));
  if (stagesim::format_parameter_text(stagesim::parameters_from_grid(grid)) !=
      stagesim::format_parameter_text(params)) {
    __builtin_trap();
  }
  return 0;
}
