#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/linear_loop.h"
#include "analysis/step_metrics.h"

namespace stagesim {

// A result table's figures: they see its rows only, not the steps between.
struct TableFigures {
  RunFigures figures;
  std::optional<double> target_mm;       // nothing: against each response's final value
  std::optional<double> row_interval_s;  // nothing for a table of one row
  std::optional<Divergence> divergence;
  // Of the run itself, which a table's rows cannot show: its figures'
  // current_saturated_s and this line, when its parameters were run at every
  // step (metrics --params, the workbench). The line says the first step's
  // kick does the work (first_step_kick_line); nothing when it does not.
  std::optional<std::string> kick_line;
};

struct FileFigures {
  std::string file;
  TableFigures table;
};

// One figure by the name of its column in the sweep CSV.
struct NamedFigure {
  std::string name;
  std::optional<double> value;  // nothing where the figure is not defined
};

// Every figure of a run, named and ordered as the sweep CSV's columns. The
// one list of figure names: tools that name figures take them from here.
std::vector<NamedFigure> named_figures(const RunFigures& figures);
// The loop analysis's figures, named as the sweep CSV's last columns.
std::vector<NamedFigure> named_loop_figures(const LoopFigures& loop);
// Their values alone, in the same order, appended: a tuner judges thousands
// of runs a second by them, and building each name every time cost more
// than the judging.
void append_figure_values(const RunFigures& figures, std::vector<std::optional<double>>& values);
void append_loop_figure_values(const LoopFigures& loop, std::vector<std::optional<double>>& values);

// The figures of a result table held in memory. Without a target, the rows
// are read twice: first for the final values. On failure, one line naming
// source_name, the line and the reason.
std::optional<std::string> figures_of_table_text(std::string_view bytes, const std::string& source_name,
                                                 std::optional<double> target_mm,
                                                 TableFigures& figures);

// The same of a result table file (path in UTF-8), streamed, or of standard
// input when path is "-". On failure, one line naming the file, the line and
// the reason.
std::optional<std::string> figures_of_table_file(const std::string& path,
                                                 std::optional<double> target_mm,
                                                 TableFigures& figures);

// The figures of the rows that feed hands to accept_row, one or more, as
// often as it is asked: twice without a target, first for the final values.
using RowFeed = std::function<void(const std::function<void(const ResultRow&)>& accept_row)>;
TableFigures figures_of_rows(const RowFeed& feed, std::optional<double> target_mm);

// For people: one aligned block per file.
std::string format_figures_table(const std::vector<FileFigures>& files);

// For programs: a JSON array with one object per file; figures that are not
// defined (or not finite) are null, and "kick" is the kick's line or null.
std::string format_figures_json(const std::vector<FileFigures>& files);

}  // namespace stagesim
