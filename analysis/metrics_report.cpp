#include "analysis/metrics_report.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "data_files/file_io.h"
#include "data_files/number_text.h"
#include "data_files/result_table_reader.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace stagesim {
namespace {

// Keys in the order written.
using Json = nlohmann::ordered_json;

// nlohmann writes the shortest text that reads back to the same double.
Json json_number(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;
}

Json json_response(const ResponseFigures& f) {
  return {{"initial", json_number(f.initial)},
          {"final", json_number(f.final)},
          {"target", json_number(f.target)},
          {"final_error", json_number(f.final_error)},
          {"peak", json_number(f.peak)},
          {"peak_time", json_number(f.peak_time_s)},
          {"overshoot_percent", json_number(f.overshoot_percent)},
          {"rise_time", json_number(f.rise_time_s)},
          {"settling_time", json_number(f.settling_time_s)},
          {"settled", f.settled ? Json(*f.settled) : Json(nullptr)},
          {"iae", json_number(f.iae)},
          {"itae", json_number(f.itae)}};
}

std::string fixed_text(double value, int decimals) {
  char buffer[400];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  return std::string(buffer, result.ptr);
}

std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
  return text;
}

// Where a figure is missing, why: a zero step defines none of them.
std::string figure_text(const std::optional<double>& value, const ResponseFigures& f,
                        const char* if_missing, int decimals) {
  if (value) return fixed_text(*value, decimals);
  return f.settled ? if_missing : "not defined";
}

template <class Feed>
std::optional<std::string> table_figures(Feed&& feed, std::optional<double> target_mm,
                                         TableFigures& figures) {
  ResultRow last{};
  if (!target_mm) {
    if (auto error = feed([&](const ResultRow& row) { last = row; })) return error;
  }
  RowFigures rows(targets_of(target_mm, last));
  if (auto error = feed([&](const ResultRow& row) { rows.accept(row); })) return error;
  figures.figures = run_figures_of(rows.accumulator());
  figures.target_mm = target_mm;
  figures.row_interval_s = rows.row_interval_s();
  figures.divergence = divergence_of(rows.accumulator());
  return std::nullopt;
}

// The one list of a run's figures: add(prefix, name, value) for each column.
template <class Add>
void list_figures(const RunFigures& figures, Add&& add) {
  for (const auto& [prefix, f] : {std::pair{"stage_", &figures.stage}, std::pair{"nut_", &figures.nut}}) {
    add(prefix, "initial_mm", f->initial);
    add(prefix, "final_mm", f->final);
    add(prefix, "final_error_mm", f->final_error);
    add(prefix, "peak_mm", f->peak);
    add(prefix, "peak_time_s", f->peak_time_s);
    add(prefix, "overshoot_percent", f->overshoot_percent);
    add(prefix, "rise_time_s", f->rise_time_s);
    add(prefix, "settling_time_s", f->settling_time_s);
    add(prefix, "settled", f->settled ? std::optional<double>(*f->settled ? 1 : 0) : std::nullopt);
    add(prefix, "iae", f->iae);
    add(prefix, "itae", f->itae);
  }
  add("", "current_peak_abs_a", figures.current_peak_abs_a);
  add("", "current_peak_time_s", figures.current_peak_time_s);
  add("", "current_peak_after_first_a", figures.current_peak_after_first_a);
  add("", "current_rms_a", figures.current_rms_a);
  add("", "current_saturated_s", figures.current_saturated_s);
  add("", "max_deflection_mm", figures.max_deflection_mm);
}

template <class Add>
void list_loop_figures(const LoopFigures& loop, Add&& add) {
  add("", "spectral_radius", loop.spectral_radius);
  add("", "gain_margin_db", loop.gain_margin_db);
  add("", "phase_margin_deg", loop.phase_margin_deg);
}

auto adding_named(std::vector<NamedFigure>& named) {
  return [&named](const char* prefix, const char* name, std::optional<double> value) {
    named.push_back({std::string(prefix) + name, value});
  };
}

auto adding_values(std::vector<std::optional<double>>& values) {
  return [&values](const char*, const char*, std::optional<double> value) { values.push_back(value); };
}

}  // namespace

std::vector<NamedFigure> named_figures(const RunFigures& figures) {
  std::vector<NamedFigure> named;
  list_figures(figures, adding_named(named));
  return named;
}

std::vector<NamedFigure> named_loop_figures(const LoopFigures& loop) {
  std::vector<NamedFigure> named;
  list_loop_figures(loop, adding_named(named));
  return named;
}

void append_figure_values(const RunFigures& figures, std::vector<std::optional<double>>& values) {
  list_figures(figures, adding_values(values));
}

void append_loop_figure_values(const LoopFigures& loop, std::vector<std::optional<double>>& values) {
  list_loop_figures(loop, adding_values(values));
}

TableFigures figures_of_rows(const RowFeed& feed, std::optional<double> target_mm) {
  TableFigures figures;
  table_figures(
      [&](const std::function<void(const ResultRow&)>& accept_row) -> std::optional<std::string> {
        feed(accept_row);
        return std::nullopt;
      },
      target_mm, figures);
  return figures;
}

std::optional<std::string> figures_of_table_text(std::string_view bytes, const std::string& source_name,
                                                 std::optional<double> target_mm,
                                                 TableFigures& figures) {
  return table_figures(
      [&](const ResultTableParser::RowSink& sink) -> std::optional<std::string> {
        ResultTableParser parser(source_name, sink);
        if (!parser.feed(bytes) || !parser.finish()) return parser.error();
        return std::nullopt;
      },
      target_mm, figures);
}

std::optional<std::string> figures_of_table_file(const std::string& path,
                                                 std::optional<double> target_mm,
                                                 TableFigures& figures) {
  if (path == "-") {
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    // Standard input cannot be read twice, so it is held.
    std::string bytes;
    char chunk[65536];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) bytes.append(chunk, got);
    if (std::ferror(stdin)) return "cannot read standard input: " + describe_errno(errno);
    return figures_of_table_text(bytes, "standard input", target_mm, figures);
  }
  return table_figures(
      [&](const ResultTableParser::RowSink& sink) -> std::optional<std::string> {
        errno = 0;
        const FileHandle file = open_binary_file(path_from_utf8(path), "rb");
        if (!file) return "cannot read " + path + ": " + describe_open_failure(errno);
        return read_result_table(file.get(), path, sink);
      },
      target_mm, figures);
}

std::string format_figures_table(const std::vector<FileFigures>& files) {
  constexpr std::size_t NAME_WIDTH = 30, VALUE_WIDTH = 20;
  std::string out;
  for (const FileFigures& file : files) {
    const TableFigures& t = file.table;
    const RunFigures& f = t.figures;
    if (!out.empty()) out += '\n';
    out += file.file + ": figures from " + std::to_string(f.samples) + (f.samples == 1 ? " row" : " rows");
    if (t.row_interval_s) {
      char interval[64];
      const auto end = std::to_chars(interval, interval + sizeof interval, *t.row_interval_s,
                                     std::chars_format::general);
      out += ", one every " + std::string(interval, end.ptr) + " s (what happens between rows is not seen)";
    }
    out += "\n";
    out += t.target_mm ? "target: " + format_shortest(*t.target_mm) + " mm\n"
                       : std::string("target: each response's final value (--target gives one)\n");
    out += std::string(NAME_WIDTH, ' ') + padded("stage", VALUE_WIDTH) + padded("nut", VALUE_WIDTH) +
           '\n';
    auto label = [&](const char* name) {
      std::string text = name;
      text.resize(NAME_WIDTH, ' ');
      out += text;
    };
    auto both = [&](const char* name, auto&& text_of) {
      label(name);
      out += padded(text_of(f.stage), VALUE_WIDTH) + padded(text_of(f.nut), VALUE_WIDTH) + '\n';
    };
    auto fixed = [](double ResponseFigures::*member, int decimals) {
      return [=](const ResponseFigures& r) { return fixed_text(r.*member, decimals); };
    };
    both("initial (mm)", fixed(&ResponseFigures::initial, 6));
    both("final (mm)", fixed(&ResponseFigures::final, 6));
    both("target (mm)", fixed(&ResponseFigures::target, 6));
    both("final error (mm)", fixed(&ResponseFigures::final_error, 6));
    both("peak (mm)", fixed(&ResponseFigures::peak, 6));
    both("peak time (s)", fixed(&ResponseFigures::peak_time_s, 6));
    both("overshoot (%)", [](const ResponseFigures& r) {
      return figure_text(r.overshoot_percent, r, "", 3);
    });
    both("rise time (s)", [](const ResponseFigures& r) {
      return figure_text(r.rise_time_s, r, "did not reach 90 %", 6);
    });
    both("settling time (s)", [](const ResponseFigures& r) {
      return figure_text(r.settling_time_s, r, "did not settle", 6);
    });
    both("IAE (mm s)", fixed(&ResponseFigures::iae, 9));
    both("ITAE (mm s2)", fixed(&ResponseFigures::itae, 9));
    auto single = [&](const char* name, const std::string& text) {
      label(name);
      out += padded(text, VALUE_WIDTH) + '\n';
    };
    single("current peak |I| (A)", fixed_text(f.current_peak_abs_a, 6));
    single("current peak time (s)", fixed_text(f.current_peak_time_s, 6));
    single("current peak after step 1 (A)", fixed_text(f.current_peak_after_first_a, 6));
    single("current RMS (A)", fixed_text(f.current_rms_a, 6));
    single("current saturated (s)",
           f.current_saturated_s ? fixed_text(*f.current_saturated_s, 6) : "not defined");
    single("max |stage - nut| (mm)", fixed_text(f.max_deflection_mm, 6));
    if (t.divergence) {
      single("diverged at (s)", fixed_text(t.divergence->at_s, 6) + " (" +
                                    divergence_reason_text(t.divergence->reason) + ")");
    }
    if (t.kick_line) out += *t.kick_line + "\n";
  }
  return out;
}

std::string format_figures_json(const std::vector<FileFigures>& files) {
  Json all = Json::array();
  for (const FileFigures& file : files) {
    const TableFigures& t = file.table;
    const RunFigures& f = t.figures;
    Json diverged = nullptr;
    if (t.divergence) {
      diverged = {{"at", json_number(t.divergence->at_s)},
                  {"reason", divergence_reason_text(t.divergence->reason)}};
    }
    all.push_back({{"file", file.file},
                   {"rows", f.samples},
                   {"row_interval", json_number(t.row_interval_s)},
                   {"target", json_number(t.target_mm)},
                   {"stage", json_response(f.stage)},
                   {"nut", json_response(f.nut)},
                   {"current",
                    {{"peak_abs", json_number(f.current_peak_abs_a)},
                     {"peak_time", json_number(f.current_peak_time_s)},
                     {"peak_after_first", json_number(f.current_peak_after_first_a)},
                     {"rms", json_number(f.current_rms_a)},
                     {"saturated", json_number(f.current_saturated_s)}}},
                   {"max_deflection", json_number(f.max_deflection_mm)},
                   {"diverged", diverged},
                   {"kick", t.kick_line ? Json(*t.kick_line) : Json(nullptr)}});
  }
  // A file name need not be UTF-8: its bytes are replaced, not refused.
  return all.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace stagesim
