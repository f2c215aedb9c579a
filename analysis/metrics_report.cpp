#include "analysis/metrics_report.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "data_files/file_io.h"
#include "data_files/number_text.h"
#include "data_files/result_table_reader.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace stagesim {
namespace {

std::string json_number(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return "null";
  return format_shortest(*value);
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string json_response(const ResponseFigures& f) {
  return "{\"initial\": " + json_number(f.initial) + ", \"final\": " + json_number(f.final) +
         ", \"peak\": " + json_number(f.peak) + ", \"peak_time\": " + json_number(f.peak_time_s) +
         ", \"overshoot_percent\": " + json_number(f.overshoot_percent) +
         ", \"rise_time\": " + json_number(f.rise_time_s) +
         ", \"settling_time\": " + json_number(f.settling_time_s) + "}";
}

std::string fixed_text(std::optional<double> value, int decimals) {
  if (!value) return "not defined";
  char buffer[400];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, *value, std::chars_format::fixed, decimals);
  return std::string(buffer, result.ptr);
}

std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
  return text;
}

template <class Feed>
std::optional<std::string> two_passes(Feed&& feed, RunFigures& figures) {
  RunFiguresFirstPass first;
  if (auto error = feed([&](const ResultRow& row) { first.accept(row); })) return error;
  RunFiguresSecondPass second(first);
  if (auto error = feed([&](const ResultRow& row) { second.accept(row); })) return error;
  figures = second.figures();
  return std::nullopt;
}

}  // namespace

std::vector<NamedFigure> named_figures(const RunFigures& figures) {
  std::vector<NamedFigure> named;
  for (const auto& [signal, f] : {std::pair{"stage_", &figures.stage}, std::pair{"nut_", &figures.nut}}) {
    const std::string prefix = signal;
    named.push_back({prefix + "initial_mm", f->initial});
    named.push_back({prefix + "final_mm", f->final});
    named.push_back({prefix + "peak_mm", f->peak});
    named.push_back({prefix + "peak_time_s", f->peak_time_s});
    named.push_back({prefix + "overshoot_percent", f->overshoot_percent});
    named.push_back({prefix + "rise_time_s", f->rise_time_s});
    named.push_back({prefix + "settling_time_s", f->settling_time_s});
  }
  named.push_back({"current_peak_abs_a", figures.peak_abs_current_a});
  named.push_back({"current_rms_a", figures.rms_current_a});
  named.push_back({"max_deflection_mm", figures.max_deflection_mm});
  return named;
}

std::optional<std::string> figures_of_table_text(std::string_view bytes, const std::string& source_name,
                                                 RunFigures& figures) {
  return two_passes(
      [&](const ResultTableParser::RowSink& sink) -> std::optional<std::string> {
        ResultTableParser parser(source_name, sink);
        if (!parser.feed(bytes) || !parser.finish()) return parser.error();
        return std::nullopt;
      },
      figures);
}

std::optional<std::string> figures_of_table_file(const std::string& path, RunFigures& figures) {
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
    return figures_of_table_text(bytes, "standard input", figures);
  }
  return two_passes(
      [&](const ResultTableParser::RowSink& sink) -> std::optional<std::string> {
        errno = 0;
        const FileHandle file = open_binary_file(path_from_utf8(path), "rb");
        if (!file) return "cannot read " + path + ": " + describe_open_failure(errno);
        return read_result_table(file.get(), path, sink);
      },
      figures);
}

std::string format_figures_table(const std::vector<FileFigures>& files) {
  std::string out;
  for (const FileFigures& file : files) {
    const RunFigures& f = file.figures;
    if (!out.empty()) out += '\n';
    out += file.file + " (" + std::to_string(f.rows) + " rows)\n";
    out += padded("", 24) + padded("stage", 16) + padded("nut", 16) + '\n';
    auto line = [&](const char* name, std::optional<double> stage, std::optional<double> nut,
                    int decimals) {
      std::string text = name;
      text.resize(24, ' ');
      out += text + padded(fixed_text(stage, decimals), 16) + padded(fixed_text(nut, decimals), 16) +
             '\n';
    };
    line("initial (mm)", f.stage.initial, f.nut.initial, 6);
    line("final (mm)", f.stage.final, f.nut.final, 6);
    line("peak (mm)", f.stage.peak, f.nut.peak, 6);
    line("peak time (s)", f.stage.peak_time_s, f.nut.peak_time_s, 6);
    line("overshoot (%)", f.stage.overshoot_percent, f.nut.overshoot_percent, 3);
    line("rise time (s)", f.stage.rise_time_s, f.nut.rise_time_s, 6);
    line("settling time (s)", f.stage.settling_time_s, f.nut.settling_time_s, 6);
    auto single = [&](const char* name, double value) {
      std::string text = name;
      text.resize(24, ' ');
      out += text + padded(fixed_text(value, 6), 16) + '\n';
    };
    single("current peak |I| (A)", f.peak_abs_current_a);
    single("current RMS (A)", f.rms_current_a);
    single("max |stage - nut| (mm)", f.max_deflection_mm);
  }
  return out;
}

std::string format_figures_json(const std::vector<FileFigures>& files) {
  std::string out = "[";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const RunFigures& f = files[i].figures;
    out += i == 0 ? "\n  " : ",\n  ";
    out += "{\"file\": " + json_string(files[i].file) + ", \"rows\": " + std::to_string(f.rows) +
           ",\n   \"stage\": " + json_response(f.stage) + ",\n   \"nut\": " + json_response(f.nut) +
           ",\n   \"current\": {\"peak_abs\": " + json_number(f.peak_abs_current_a) +
           ", \"rms\": " + json_number(f.rms_current_a) + "}" +
           ",\n   \"max_deflection\": " + json_number(f.max_deflection_mm) + "}";
  }
  out += files.empty() ? "]\n" : "\n]\n";
  return out;
}

}  // namespace stagesim
