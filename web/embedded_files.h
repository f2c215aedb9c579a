#pragma once

// Files built into the executable, so the workbench stands alone: the page
// with its scripts, styles and charting library, and the example parameters.

#include <string_view>
#include <vector>

namespace stagesim::web {

struct EmbeddedFile {
  std::string_view name;
  std::string_view bytes;
};

// The page's files by name: index.html, workbench.js, uPlot.iife.min.js, ...
const std::vector<EmbeddedFile>& page_files();

// examples/IN_FM.txt, where the workbench starts without PARAMS.
std::string_view example_parameter_file();

}  // namespace stagesim::web
