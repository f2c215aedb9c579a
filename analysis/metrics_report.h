#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/step_metrics.h"

namespace stagesim {

struct FileFigures {
  std::string file;
  RunFigures figures;
};

// One figure by the name of its column in the sweep CSV.
struct NamedFigure {
  std::string name;
  std::optional<double> value;  // nothing where the figure is not defined
};

// Every figure of a run, named and ordered as the sweep CSV's columns. The
// one list of figure names: tools that name figures take them from here.
std::vector<NamedFigure> named_figures(const RunFigures& figures);

// Both passes over one result table held in memory, into figures. On
// failure, one line naming source_name, the line and the reason.
std::optional<std::string> figures_of_table_text(std::string_view bytes, const std::string& source_name,
                                                 RunFigures& figures);

// Both passes over a result table file (path in UTF-8), streamed twice, or
// over standard input when path is "-". On failure, one line naming the file, the line and
// the reason.
std::optional<std::string> figures_of_table_file(const std::string& path, RunFigures& figures);

// For people: one aligned block per file.
std::string format_figures_table(const std::vector<FileFigures>& files);

// For programs: a JSON array with one object per file; figures that are not
// defined (or not finite) are null.
std::string format_figures_json(const std::vector<FileFigures>& files);

}  // namespace stagesim
