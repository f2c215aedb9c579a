// The Python module: bindings over the simulator's libraries, nothing they
// lack. Long calls release the GIL and take it back for a moment now and then,
// only so that Python can see a Ctrl-C.

#include <pybind11/numpy.h>
#include <pybind11/operators.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "analysis/linear_loop.h"
#include "analysis/loop_report.h"
#include "analysis/metrics_report.h"
#include "analysis/step_metrics.h"
#include "batch/sweep_run.h"
#include "data_files/file_io.h"
#include "data_files/number_text.h"
#include "data_files/parameter_fields.h"
#include "data_files/parameter_file.h"
#include "run_control/run_request.h"
#include "data_files/parameter_file_edit.h"
#include "simulation/simulation_run.h"
#include "tuning/tune.h"
#include "tuning/tune_report.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

namespace py = pybind11;
namespace fs = std::filesystem;

namespace stagesim::python {
namespace {

// The columns of the result table under the names the arrays have in Python.
struct Column {
  const char* name;
  double ResultRow::*value;
  const char* doc;
};
constexpr std::array<Column, 6> COLUMNS = {{
    {"time", &ResultRow::elapsed_time_s, "Time of each row (s)."},
    {"nut_position", &ResultRow::nut_position_mm, "Nut displacement (mm)."},
    {"stage_position", &ResultRow::stage_position_mm, "Stage displacement (mm)."},
    {"control_current", &ResultRow::control_current_a, "Control current (A)."},
    {"nut_velocity", &ResultRow::nut_velocity_mm_s, "Nut velocity (mm/s)."},
    {"stage_velocity", &ResultRow::stage_velocity_mm_s, "Stage velocity (mm/s)."},
}};

struct Response {
  ParameterSet parameters;  // with the output interval the rows were taken at
  std::array<py::array_t<double>, COLUMNS.size()> columns;
  double current_saturated_s = 0;  // of every step, which the rows need not show
};

// How often a sweep or a tune looks for a Ctrl-C.
constexpr std::chrono::milliseconds SIGNAL_CHECK_INTERVAL{50};

// A few milliseconds of steps: how long a run goes without looking for a
// Ctrl-C, however far apart its rows are.
constexpr std::int64_t STEPS_BETWEEN_SIGNAL_CHECKS = 1 << 16;

class CallsInFlight;

// A call that releases the GIL: its stop flag and whatever Python raised while
// it ran (a Ctrl-C's KeyboardInterrupt, or SystemExit when the interpreter
// exits). Made and ended with the GIL held; counted in calls meanwhile.
struct Interruption {
  explicit Interruption(CallsInFlight& calls);
  ~Interruption();
  Interruption(const Interruption&) = delete;
  Interruption& operator=(const Interruption&) = delete;

  CallsInFlight& calls;
  std::atomic<bool> stop{false};
  std::optional<py::error_already_set> raised;

  // From any thread with the GIL released: takes it for a moment, runs
  // Python's pending signal handlers (a Ctrl-C's KeyboardInterrupt among
  // them; Python runs them only on its main thread), then report, and keeps
  // whatever they raise. False, and stop set, once something was raised.
  template <class Report>
  bool python_goes_on(Report&& report) {
    py::gil_scoped_acquire gil;  // which also guards raised
    if (!raised) {
      try {
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        report();
      } catch (py::error_already_set& error) {
        raised = std::move(error);
        stop = true;
      }
    }
    return !raised;
  }

  void rethrow() const {
    if (raised) throw *raised;
  }
};

// At its exit the interpreter ends a daemon thread where the thread next
// takes the GIL. Inside a call that unwinds frames that cannot be unwound (a
// worker thread still to be joined, a destructor taking the GIL back) and the
// process aborts. So an atexit function, which runs while daemon threads can
// still take the GIL, stops every call and waits until each has returned;
// calls made after it raise SystemExit, which a thread ends with silently.
class CallsInFlight {
 public:
  // The members are called with the GIL held.
  void begin(Interruption& call) {
    if (exiting_) raise_system_exit();
    const std::lock_guard lock(mutex_);
    calls_.push_back(&call);
  }

  void end(Interruption& call) {
    const std::lock_guard lock(mutex_);
    calls_.erase(std::find(calls_.begin(), calls_.end(), &call));
    ended_.notify_all();
  }

  void stop_all_and_wait() {
    exiting_ = true;
    {
      const std::lock_guard lock(mutex_);
      for (Interruption* call : calls_) {
        if (!call->raised) {
          PyErr_SetNone(PyExc_SystemExit);
          call->raised = py::error_already_set();
        }
        call->stop = true;
      }
    }
    py::gil_scoped_release released;  // the calls take it to return
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return calls_.empty(); });
  }

 private:
  [[noreturn]] static void raise_system_exit() {
    PyErr_SetNone(PyExc_SystemExit);
    throw py::error_already_set();
  }

  bool exiting_ = false;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<Interruption*> calls_;
};

Interruption::Interruption(CallsInFlight& calls_in_flight) : calls(calls_in_flight) { calls.begin(*this); }
Interruption::~Interruption() { calls.end(*this); }

// Runs work on a thread of its own with the GIL released, while the calling
// thread looks for a Ctrl-C every SIGNAL_CHECK_INTERVAL: a sweep reports only
// as runs finish and a tune once a generation, both rare when runs are long.
template <class Work>
void run_watched(Interruption& interruption, Work&& work) {
  std::exception_ptr failure;
  {
    py::gil_scoped_release released;
    std::mutex mutex;
    std::condition_variable ended;
    bool work_ended = false;
    std::thread worker([&] {
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
      const std::lock_guard lock(mutex);
      work_ended = true;
      ended.notify_one();
    });
    std::unique_lock lock(mutex);
    while (!ended.wait_for(lock, SIGNAL_CHECK_INTERVAL, [&] { return work_ended; })) {
      lock.unlock();
      interruption.python_goes_on([] {});
      lock.lock();
    }
    lock.unlock();
    worker.join();
  }
  if (failure) std::rethrow_exception(failure);
  interruption.rethrow();
}

[[noreturn]] void raise_os_error(int error_number, const fs::path& path) {
  errno = error_number;
  const py::object name = py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefault(path.c_str()));
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
  throw py::error_already_set();
}

[[noreturn]] void raise_os_error(const std::string& message) {
  PyErr_SetString(PyExc_OSError, message.c_str());
  throw py::error_already_set();
}

// The libraries' messages name the CLI's options (--budget, --vary); the
// arguments of Python's functions are the same words, so a message reads in
// Python's terms without the dashes.
std::string in_python_terms(std::string message) {
  constexpr std::array<std::string_view, 7> OPTIONS = {"vary",     "robust",   "require", "budget",
                                                       "minimize", "maximize", "target"};
  for (const std::string_view option : OPTIONS) {
    const std::string flag = "--" + std::string(option);
    for (std::size_t at = message.find(flag); at != std::string::npos; at = message.find(flag, at + 1)) {
      const std::size_t end = at + flag.size();
      const bool whole_word = (at == 0 || !std::isalnum(static_cast<unsigned char>(message[at - 1]))) &&
                              (end == message.size() || !std::isalnum(static_cast<unsigned char>(message[end])));
      if (whole_word) message.erase(at, 2);
    }
  }
  return message;
}

// A refusal of the arguments, in the words the CLI and the API use.
[[noreturn]] void refuse(const std::string& message) { throw py::value_error(in_python_terms(message)); }

// A target is a finite position, as the CLI's --target and the API's
// "target" must be.
std::optional<double> finite_target(std::optional<double> target_mm) {
  if (target_mm && !std::isfinite(*target_mm)) {
    refuse("target: " + py::repr(py::float_(*target_mm)).cast<std::string>() + " is no finite number");
  }
  return target_mm;
}

// Raises the OSError Python gives for a file that cannot be read
// (FileNotFoundError, PermissionError, IsADirectoryError), so that what the
// libraries then report is about the file's content.
void require_readable(const fs::path& path) {
  errno = 0;
  const FileHandle file = open_binary_file(path, "rb");
  if (!file) raise_os_error(errno != 0 ? errno : EIO, path);
  std::error_code ignored;
  if (fs::is_directory(path, ignored)) raise_os_error(EISDIR, path);
}

py::object field_value(const ParameterSet& params, const ParameterDescription& field) {
  const double value = *parameter_value(params, field.name);
  if (field.integer) return py::int_(static_cast<std::int64_t>(value));
  return py::float_(value);
}

// What a reader takes of a parameter file: its bytes up to the end of the
// grid's last line or its first MiB, whichever comes first, and whether the
// file goes on past them.
struct CountedBytes {
  std::string bytes;
  bool more = false;
};

// Collects what counts from the bytes read, chunk after chunk.
class CountedBytesCollector {
 public:
  // Takes the next bytes read; false once it needs none: it has what counts
  // and knows whether more follows.
  bool take(std::string_view chunk) {
    for (const char byte : chunk) {
      if (complete_) {
        counted_.more = true;
        return false;
      }
      counted_.bytes += byte;
      if (byte == '\n') ++line_ends_;
      complete_ = line_ends_ == ParameterGrid::LINES || counted_.bytes.size() == PARAMETER_READ_LIMIT_BYTES;
    }
    return true;
  }

  CountedBytes& counted() { return counted_; }

 private:
  CountedBytes counted_;
  int line_ends_ = 0;
  bool complete_ = false;
};

// Reads what counts of the file at path into counted, with the GIL released,
// taking it for a moment every SIGNAL_CHECK_INTERVAL to look for a Ctrl-C.
// 0, or the errno of the failure; counted is left empty when Python raised.
int read_counted(const fs::path& path, [[maybe_unused]] Interruption& interruption, CountedBytes& counted) {
  CountedBytesCollector collector;
  char chunk[16384];
#ifndef _WIN32
  // Not blocking: a FIFO's open would wait for a writer, and a read for its
  // bytes, out of reach of a Ctrl-C. poll waits instead, a slice at a time;
  // it tells of a FIFO's end only once a writer has been there, so a FIFO
  // with none yet is waited for as a blocking open waits.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  const struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  auto next_check = std::chrono::steady_clock::now() + SIGNAL_CHECK_INTERVAL;
  while (true) {
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(SIGNAL_CHECK_INTERVAL.count()));
    const bool signalled = ready < 0 && errno == EINTR;
    // On time, however the bytes come: a pipe fed slowly never lets poll time out.
    if (signalled || std::chrono::steady_clock::now() >= next_check) {
      if (!interruption.python_goes_on([] {})) return 0;
      next_check = std::chrono::steady_clock::now() + SIGNAL_CHECK_INTERVAL;
    }
    if (ready == 0 || signalled) continue;
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got < 0) return errno;
    if (got == 0 || !collector.take(std::string_view(chunk, static_cast<std::size_t>(got)))) break;
  }
#else
  // No FIFOs here to wait for, and a device of endless bytes ends at what counts.
  errno = 0;
  const FileHandle file = open_binary_file(path, "rb");
  if (!file) return errno != 0 ? errno : EIO;
  while (true) {
    const std::size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
    if (!collector.take(std::string_view(chunk, got))) break;
    if (got < sizeof chunk) {
      if (std::ferror(file.get())) return errno != 0 ? errno : EIO;
      break;
    }
  }
#endif
  counted = std::move(collector.counted());
  return 0;
}

// What counts of the file at path; the OSError Python gives for a file that
// cannot be read (FileNotFoundError, PermissionError, IsADirectoryError), or
// what Python raised meanwhile (a Ctrl-C's KeyboardInterrupt).
CountedBytes read_counted_bytes(CallsInFlight& calls, const fs::path& path) {
  CountedBytes counted;
  int error = 0;
  Interruption interruption(calls);
  {
    py::gil_scoped_release released;
    error = read_counted(path, interruption, counted);
  }
  interruption.rethrow();
  if (error != 0) raise_os_error(error, path);
  return counted;
}

ParameterSet read_parameters(CallsInFlight& calls, const fs::path& path) {
  return parse_parameter_text(read_counted_bytes(calls, path).bytes);
}

ParameterSet replace_fields(const ParameterSet& params, const py::kwargs& changes) {
  ParameterSet changed = params;
  for (const auto& [key, value] : changes) {
    const std::string name = py::str(key);
    if (!is_parameter_name(name)) throw py::type_error("Parameters has no field '" + name + "'");
    if (py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value)) {
      throw py::type_error(name + " takes a number, not text");
    }
    set_parameter(changed, name, py::float_(py::reinterpret_borrow<py::object>(value)));
  }
  return changed;
}

py::dict fields_of(const ParameterSet& params) {
  py::dict fields;
  for (const ParameterDescription& field : parameter_descriptions()) {
    fields[py::str(field.name.data(), field.name.size())] = field_value(params, field);
  }
  return fields;
}

std::string repr_of(const ParameterSet& params) {
  std::string text = "Parameters(";
  for (const ParameterDescription& field : parameter_descriptions()) {
    if (text.back() != '(') text += ", ";
    text.append(field.name).append("=").append(py::repr(field_value(params, field)).cast<std::string>());
  }
  return text + ")";
}

void write_text_file(const fs::path& path, const std::string& text) {
  const std::string name = display_path(path);
  errno = 0;
  FileHandle file = open_binary_file(path, "wb");
  if (!file) raise_os_error(errno != 0 ? errno : EIO, path);
  std::optional<std::string> error;
  if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size()) {
    error = "cannot write " + name + ": " + describe_errno(errno);
  }
  close_written_file(file, name, error);
  if (error) raise_os_error(*error);
}

void write_parameters(CallsInFlight& calls, const ParameterSet& params, const fs::path& path,
                      const std::optional<fs::path>& like) {
  if (!like) return write_text_file(path, format_parameter_text(params));
  const CountedBytes original = read_counted_bytes(calls, *like);
  const std::string refusal = "cannot write the values into " + display_path(*like) + ": ";
  // Bytes past what counts are never read, so they could not be kept.
  if (original.more) {
    throw py::value_error(refusal + "it goes on past line " + std::to_string(ParameterGrid::LINES - 1) +
                          " or past its first MiB, where nothing is read");
  }
  std::string edited;
  if (auto error = edit_parameter_text(original.bytes, params, edited)) throw py::value_error(refusal + *error);
  write_text_file(path, edited);
}

// Thrown from a step once Python raised: a run stops by itself only at a
// row, and its rows may be any number of steps apart.
struct RunInterrupted {};

// Looks for a Ctrl-C every STEPS_BETWEEN_SIGNAL_CHECKS steps of a run.
class SignalWatch {
 public:
  explicit SignalWatch(Interruption& interruption) : interruption_(interruption) {}
  void after_step(const RunContext&, const ModelCoefficients<double>&) {
    if (--steps_left_ == 0) [[unlikely]] check();
  }

 private:
  // Out of line, so that the loop of steps keeps its registers.
  [[gnu::noinline]] void check() {
    steps_left_ = STEPS_BETWEEN_SIGNAL_CHECKS;
    if (!interruption_.python_goes_on([] {})) throw RunInterrupted{};
  }

  Interruption& interruption_;
  std::int64_t steps_left_ = STEPS_BETWEEN_SIGNAL_CHECKS;
};

Response run(CallsInFlight& calls, const ParameterSet& params, std::optional<std::int32_t> every) {
  Response response{params, {}};
  if (every) response.parameters.output_interval = *every;
  const std::int64_t rows = scheduled_row_count(response.parameters);
  // One block for the six columns, each a contiguous row of it: one
  // allocation, which numpy backs with huge pages where the system has them,
  // takes a 10^6-row run a tenth less time than six.
  py::array_t<double> block({static_cast<py::ssize_t>(COLUMNS.size()), static_cast<py::ssize_t>(rows)});
  std::array<double*, COLUMNS.size()> data{};
  for (std::size_t c = 0; c < COLUMNS.size(); ++c) {
    response.columns[c] = block[py::int_(c)].cast<py::array_t<double>>();
    data[c] = block.mutable_data(static_cast<py::ssize_t>(c), 0);
  }
  Interruption interruption(calls);
  std::int64_t filled = 0;
  double saturated_steps = 0;
  {
    py::gil_scoped_release released;
    RunContext context;
    SignalWatch watch(interruption);
    try {
      run_simulation(
          response.parameters, context,
          [&](const ResultRow& row) {
            if (filled == rows) return false;
            for (std::size_t c = 0; c < COLUMNS.size(); ++c) data[c][filled] = row.*COLUMNS[c].value;
            ++filled;
            return true;
          },
          watch);
      saturated_steps = context.saturated_steps;
    } catch (const RunInterrupted&) {
    }
  }
  interruption.rethrow();
  if (filled != rows) throw std::logic_error("the run's rows differ from its schedule");
  response.current_saturated_s = response.parameters.time_step * saturated_steps;
  block.attr("setflags")(py::arg("write") = false);
  for (py::array_t<double>& column : response.columns) column.attr("setflags")(py::arg("write") = false);
  return response;
}

void write_table(CallsInFlight& calls, const Response& response, const fs::path& path) {
  std::optional<std::string> error;
  Interruption call(calls);  // counted only: a write is not stopped
  {
    py::gil_scoped_release released;
    RunContext context;
    error = write_result_file(response.parameters, path, context);
  }
  if (error) raise_os_error(*error);
}

py::object to_pandas(const Response& response) {
  py::dict columns;
  for (std::size_t c = 0; c < COLUMNS.size(); ++c) columns[COLUMNS[c].name] = response.columns[c];
  return py::module_::import("pandas").attr("DataFrame")(columns);
}

// A report's JSON text as Python objects (nulls as None).
py::object from_json(const std::string& text) { return py::module_::import("json").attr("loads")(text); }

TableFigures figures_of_response(CallsInFlight& calls, const Response& response, std::optional<double> target_mm) {
  std::array<const double*, COLUMNS.size()> data{};
  for (std::size_t c = 0; c < COLUMNS.size(); ++c) data[c] = response.columns[c].data();
  const auto rows = static_cast<std::size_t>(response.columns[0].size());
  Interruption call(calls);  // counted only: it takes one pass over the rows
  py::gil_scoped_release released;
  return figures_of_rows(
      [&](const std::function<void(const ResultRow&)>& accept_row) {
        for (std::size_t i = 0; i < rows; ++i) {
          ResultRow row{};
          for (std::size_t c = 0; c < COLUMNS.size(); ++c) row.*COLUMNS[c].value = data[c][i];
          accept_row(row);
        }
      },
      target_mm);
}

// The object `stagesim metrics --json` prints for one table; a response has
// no file, so no "file" entry.
py::object metrics(CallsInFlight& calls, const py::object& source, std::optional<double> target_mm) {
  finite_target(target_mm);
  std::string file;
  TableFigures figures;
  const bool of_response = py::isinstance<Response>(source);
  if (of_response) {
    const Response& response = source.cast<const Response&>();
    figures = figures_of_response(calls, response, target_mm);
    figures.figures.current_saturated_s = response.current_saturated_s;
  } else {
    if (!py::isinstance<py::str>(source) && !py::hasattr(source, "__fspath__")) {
      throw py::type_error("metrics() takes a Response or the path of a result table");
    }
    const fs::path path = source.cast<fs::path>();
    require_readable(path);
    file = display_path(path);  // UTF-8, as figures_of_table_file takes it
    if (auto error = figures_of_table_file(file, target_mm, figures)) throw py::value_error(*error);
  }
  py::object object = from_json(format_figures_json({FileFigures{file, figures}}))[py::int_(0)];
  if (of_response) object.attr("pop")("file");
  return object;
}

// The object `stagesim stability --json` prints for a file of these
// parameters, without its "file" entry; a loop that is not defined raises
// ValueError with the reason the CLI gives.
py::object stability(const ParameterSet& params) {
  const auto analysed = analyse_loop(params);
  if (const auto* reason = std::get_if<std::string>(&analysed)) {
    throw py::value_error("the loop is not defined: " + *reason);
  }
  py::object object = from_json(format_loop_json("", params, std::get<LoopAnalysis>(analysed)));
  object.attr("pop")("file");
  return object;
}

// One axis as the CLI writes it, NAME=FROM:TO..., so that it is checked as
// the CLI checks it. Python's str() of a float reads back to the same double.
std::string axis_text(const py::handle& name, const py::handle& range) {
  std::string text = py::str(name).cast<std::string>() + "=";
  if (py::isinstance<py::str>(range)) return text + range.cast<std::string>();
  std::string separator;
  for (const py::handle part : range) {
    text += separator + py::str(part).cast<std::string>();
    separator = ":";
  }
  return text;
}

SweepGrid grid_of(const py::dict& axes, std::string_view option) {
  SweepGrid grid;
  for (const auto& [name, range] : axes) {
    SweepAxis axis;
    if (auto error = parse_sweep_axis(axis_text(name, range), axis, option)) refuse(*error);
    grid.axes.push_back(axis);
  }
  return grid;
}

int jobs_or_cores(std::optional<int> jobs) {
  if (jobs && (*jobs < 1 || *jobs > MAX_BATCH_JOBS)) {
    throw py::value_error("jobs must be from 1 to " + std::to_string(MAX_BATCH_JOBS));
  }
  return jobs ? *jobs
              : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u,
                                            static_cast<unsigned>(MAX_BATCH_JOBS)));
}

// Each line of text, without its '\n'.
template <class Visit>
void for_each_line(std::string_view text, Visit&& visit) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    visit(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
}

// Each cell of a line of the sweep's CSV, which quotes nothing, with its column.
template <class Visit>
void for_each_cell(std::string_view line, Visit&& visit) {
  for (std::size_t column = 0;; ++column) {
    const std::size_t comma = line.find(',');
    visit(column, line.substr(0, comma));
    if (comma == std::string_view::npos) return;
    line.remove_prefix(comma + 1);
  }
}

template <class Whole>
std::optional<Whole> whole_number(std::string_view cell) {
  Whole value{};
  const auto [end, error] = std::from_chars(cell.data(), cell.data() + cell.size(), value);
  if (error != std::errc{} || end != cell.data() + cell.size()) return std::nullopt;
  return value;
}

// The type pandas.read_csv gives a column, from what its cells hold: whole
// numbers without a gap are int64 (uint64 only past int64's range), other
// numbers or gaps float64 (NaN in the gaps), anything else text.
class ColumnType {
 public:
  enum Kind { int64, uint64, float64, text };

  void see(std::string_view cell) {
    if (cell.empty()) {
      gap_ = true;
    } else if (const auto whole = whole_number<std::int64_t>(cell)) {
      negative_ = negative_ || *whole < 0;
    } else if (whole_number<std::uint64_t>(cell)) {
      past_int64_ = true;
    } else if (parse_whole_real(cell)) {
      real_ = true;
    } else {
      text_ = true;
    }
  }

  Kind kind() const {
    if (text_) return text;
    if (gap_ || real_ || (past_int64_ && negative_)) return float64;
    return past_int64_ ? uint64 : int64;
  }

 private:
  bool gap_ = false;
  bool real_ = false;
  bool past_int64_ = false;
  bool negative_ = false;
  bool text_ = false;
};

// One column of the frame as it is filled: a numpy array, or for text a list
// of str with NaN in the gaps, as read_csv leaves them.
struct FrameColumn {
  ColumnType::Kind kind;
  py::object values;
  void* data = nullptr;  // of a numpy array

  void set(std::size_t row, std::string_view cell) const {
    switch (kind) {
      case ColumnType::int64:
        static_cast<std::int64_t*>(data)[row] = *whole_number<std::int64_t>(cell);
        break;
      case ColumnType::uint64:
        static_cast<std::uint64_t*>(data)[row] = *whole_number<std::uint64_t>(cell);
        break;
      case ColumnType::float64:
        static_cast<double*>(data)[row] = cell.empty() ? std::numeric_limits<double>::quiet_NaN()
                                                       : *parse_whole_real(cell);
        break;
      case ColumnType::text:
        PyList_SET_ITEM(values.ptr(), static_cast<py::ssize_t>(row),
                        (cell.empty() ? py::object(py::float_(std::numeric_limits<double>::quiet_NaN()))
                                      : py::object(py::str(cell.data(), cell.size())))
                            .release()
                            .ptr());
        break;
    }
  }
};

FrameColumn frame_column(ColumnType::Kind kind, std::size_t rows) {
  const auto length = static_cast<py::ssize_t>(rows);
  const auto numpy = [&](auto array) { return FrameColumn{kind, array, array.mutable_data()}; };
  switch (kind) {
    case ColumnType::int64: return numpy(py::array_t<std::int64_t>(length));
    case ColumnType::uint64: return numpy(py::array_t<std::uint64_t>(length));
    case ColumnType::float64: return numpy(py::array_t<double>(length));
    case ColumnType::text: break;
  }
  return {kind, py::list(length)};
}

// The header line and run lines of the sweep's CSV as the DataFrame that
// pandas.read_csv(float_precision="round_trip") reads from them, the same
// columns, types and doubles. Built here, not read by pandas: pandas 1.5's
// read_csv keeps a few dozen bytes of every call for good (a reference to
// the bytes of its encoding_errors), and a loop of sweeps grew without end.
py::object frame_of_csv(std::string_view text) {
  std::vector<std::string_view> names;
  std::vector<ColumnType> types;
  std::size_t rows = 0;
  for_each_line(text, [&](std::string_view line) {
    if (names.empty()) {
      for_each_cell(line, [&](std::size_t, std::string_view name) { names.push_back(name); });
      types.resize(names.size());
      return;
    }
    std::size_t cells = 0;
    for_each_cell(line, [&](std::size_t column, std::string_view cell) {
      if (column < types.size()) types[column].see(cell);
      ++cells;
    });
    if (cells != names.size()) throw std::logic_error("a line of the sweep's CSV has " + std::to_string(cells) +
                                                      " cells, its header " + std::to_string(names.size()));
    ++rows;
  });

  std::vector<FrameColumn> columns;
  for (const ColumnType& type : types) columns.push_back(frame_column(type.kind(), rows));
  std::size_t row = 0;
  bool header = true;
  for_each_line(text, [&](std::string_view line) {
    if (!std::exchange(header, false)) {
      for_each_cell(line, [&](std::size_t column, std::string_view cell) { columns[column].set(row, cell); });
      ++row;
    }
  });

  py::dict frame_columns;
  for (std::size_t c = 0; c < names.size(); ++c) {
    frame_columns[py::str(names[c].data(), names[c].size())] = columns[c].values;
  }
  return py::module_::import("pandas").attr("DataFrame")(frame_columns, py::arg("copy") = false);
}

py::object sweep(CallsInFlight& calls, const ParameterSet& params, const py::dict& vary,
                 std::optional<double> target_mm, std::optional<int> jobs, const py::object& progress) {
  SweepOptions options;
  options.base = params;
  options.target_mm = finite_target(target_mm);
  options.grid = grid_of(vary, "vary");
  if (auto error = check_sweep_grid(options.grid)) refuse(*error);
  options.jobs = jobs_or_cores(jobs);

  std::ostringstream csv;
  std::optional<std::string> error;
  bool complete = false;
  Interruption interruption(calls);
  run_watched(interruption, [&] {
    error = run_sweep(
        options, csv,
        [&](const SweepProgress& p) {
          interruption.python_goes_on([&] {
            if (!progress.is_none()) progress(p.done, p.total);
          });
        },
        interruption.stop, complete);
  });
  if (error) raise_os_error(*error);

  const std::string text = std::move(csv).str();
  const std::size_t first_line_end = text.find('\n');
  py::object frame = frame_of_csv(std::string_view(text).substr(first_line_end + 1));
  frame.attr("attrs")["sweep"] = text.substr(2, first_line_end - 2);  // without the "# "
  return frame;
}

struct TuneOutcome {
  std::optional<ParameterSet> parameters;  // the best candidate's
  bool feasible = false;
  py::dict values;   // of the varied fields
  py::dict figures;  // of the best candidate's worst variation
  py::object report;
  std::optional<std::string> unmet;
};

std::size_t figure_named(const std::string& name, const char* option) {
  if (const auto index = tuning::figure_index(name)) return *index;
  std::string names;
  for (const std::string& figure : tuning::figure_names()) names += (names.empty() ? "" : ", ") + figure;
  throw py::value_error(std::string(option) + " " + name + ": no figure is called '" + name +
                        "' (figures: " + names + ")");
}

TuneOutcome tune(CallsInFlight& calls, const ParameterSet& params, const py::dict& vary,
                 std::optional<std::string> minimize, std::optional<std::string> maximize,
                 const py::object& require, const py::dict& robust, std::optional<double> target_mm,
                 std::uint64_t budget, std::uint64_t seed, int population, std::optional<int> jobs,
                 const py::object& progress) {
  tuning::TuneOptions options;
  options.base = params;
  options.target_mm = finite_target(target_mm);
  for (const auto& [name, range] : vary) {
    tuning::TuneAxis axis;
    if (auto error = tuning::parse_tune_axis(axis_text(name, range), axis)) refuse(*error);
    options.axes.push_back(axis);
  }
  if (minimize.has_value() == maximize.has_value()) {
    throw py::value_error("give one of minimize=FIGURE and maximize=FIGURE");
  }
  options.objective = {minimize ? figure_named(*minimize, "minimize") : figure_named(*maximize, "maximize"),
                       !minimize};
  // A string is one requirement, not a sequence of letters.
  const py::list requirements = py::isinstance<py::str>(require) ? py::list(py::make_tuple(require)) : py::list(require);
  for (const py::handle text : requirements) {
    if (!py::isinstance<py::str>(text)) {
      throw py::type_error("require takes FIGURE<=VALUE or FIGURE>=VALUE as text, or a list of them, not " +
                           py::repr(text).cast<std::string>());
    }
    tuning::Requirement requirement;
    if (auto error = tuning::parse_requirement(text.cast<std::string>(), requirement)) refuse(*error);
    options.requirements.push_back(requirement);
  }
  options.robust = grid_of(robust, "robust");
  if (population != 0 && (population < 2 || population > tuning::MAX_POPULATION)) {
    throw py::value_error("population must be 0 (the default) or 2 to " + std::to_string(tuning::MAX_POPULATION));
  }
  options.budget_runs = budget;
  options.seed = seed;
  options.population = population;
  options.jobs = jobs_or_cores(jobs);
  if (auto error = tuning::check_tune_options(options)) refuse(*error);

  tuning::TuneResult result;
  std::optional<std::string> failed;
  Interruption interruption(calls);
  run_watched(interruption, [&] {
    failed = tuning::run_tune(
        options, [](const tuning::Candidate&) {},
        [&](const tuning::TuneProgress& p) {
          interruption.python_goes_on([&] {
            if (!progress.is_none()) progress(p.generation, p.runs);
          });
        },
        interruption.stop, result);
  });
  if (failed) raise_os_error(*failed);

  TuneOutcome outcome;
  outcome.report = from_json(tuning::format_tune_json(options, result, std::nullopt));
  if (result.best) {
    const tuning::Candidate& best = *result.best;
    outcome.parameters = best.params;
    outcome.feasible = best.verdict.feasible();
    for (std::size_t i = 0; i < options.axes.size(); ++i) outcome.values[options.axes[i].name.c_str()] = best.values[i];
    for (std::size_t f = 0; f < tuning::figure_names().size(); ++f) {
      outcome.figures[tuning::figure_names()[f].c_str()] =
          best.figures[f] ? py::object(py::float_(*best.figures[f])) : py::object(py::none());
    }
  }
  if (!outcome.feasible) outcome.unmet = tuning::describe_unmet(options, result);
  return outcome;
}

// f with the module's calls in flight as its first argument.
template <class Result, class... Arguments>
auto with_calls(const std::shared_ptr<CallsInFlight>& calls, Result (*f)(CallsInFlight&, Arguments...)) {
  return [calls, f](Arguments... arguments) -> Result { return f(*calls, std::forward<Arguments>(arguments)...); };
}

}  // namespace
}  // namespace stagesim::python

PYBIND11_MODULE(_stagesim, m) {
  using namespace stagesim;
  // Owned by the bindings that use it and by the atexit function.
  const auto calls = std::make_shared<python::CallsInFlight>();
  py::module_::import("atexit").attr("register")(py::cpp_function([calls] { calls->stop_all_and_wait(); }));
  using namespace stagesim::python;
  m.doc() = "The stagesim simulator's engine: parameter files, runs, step-response figures and sweeps.";
  m.attr("__version__") = STAGESIM_VERSION;

  py::class_<ParameterSet> parameters(m, "Parameters", R"(The 21 values of a parameter file (the IN_FM.txt format).

Every field is an attribute by its name in the code (p.position_gain,
p.step_count; parameter_names() lists them in the file's order). The object
does not change: replace() makes a changed copy.)");
  for (const ParameterDescription& field : parameter_descriptions()) {
    std::string doc = field.integer ? "int" : "float";
    if (!field.unit.empty()) doc.append(" (").append(field.unit).append(")");
    doc.append(": ").append(field.meaning).append(".");
    parameters.def_property_readonly(
        std::string(field.name).c_str(),
        [&field](const ParameterSet& p) { return field_value(p, field); }, doc.c_str());
  }
  parameters
      .def("replace", &replace_fields,
           R"(A copy with the given fields changed: p.replace(position_gain=30, velocity_gain=0.1).

Integer fields (feedback_source, step_count, output_interval) take the
nearest whole value, clamped to 32 bits, as a sweep sets them. An unknown
name raises TypeError.)")
      .def("to_dict", &fields_of, "Every field by name, in the order of the file's lines 1 to 21.")
      .def("write", with_calls(calls, &write_parameters), py::arg("path"), py::arg("like") = py::none(),
           R"(Writes a parameter file that reads back to exactly these values.

With like (the path of a parameter file, usually the one these values were
read from), the file is like's bytes with only the numbers of the fields
that differ replaced, as stagesim tune -o writes it: names, units after the
numbers, comments, Shift-JIS text and line ends stay. A field that cannot
hold its new value raises ValueError naming the line. like is read as
read_parameters reads it; one that goes on past what counts (line 99 or its
first MiB) raises ValueError, since its bytes there are never read and could
not be kept. Without like, every real is written in its shortest round-trip
form, with CR LF line ends.)")
      .def(py::self == py::self)
      .def("__repr__", &repr_of);

  m.def("read_parameters", with_calls(calls, &read_parameters), py::arg("path"),
        R"(Reads a parameter file (the IN_FM.txt format) as stagesim run reads it.

Only what counts is read: up to line 99 or the first MiB, whichever comes
first, so a file that never ends (a device, a FIFO fed for ever) is read
that far. The read releases the GIL, and a FIFO is waited for (its writer,
its bytes) until it ends or a Ctrl-C raises KeyboardInterrupt. A file that
cannot be read raises the OSError Python gives for it (FileNotFoundError
when it is missing), naming the file.)");
  m.def(
      "parameter_names",
      [] {
        py::list names;
        for (const std::string_view name : parameter_names()) names.append(py::str(name.data(), name.size()));
        return names;
      },
      "The 21 field names, in the order of the parameter file's lines 1 to 21.");
  m.def(
      "figure_names",
      [] {
        py::list names;
        for (const NamedFigure& figure : named_figures(RunFigures{})) names.append(figure.name);
        return names;
      },
      "The figures' names, as the sweep CSV's columns name them and tune() takes them.");

  py::class_<Response> response(m, "Response", R"(The rows of one run as float64 numpy arrays (read-only).

They hold the doubles the result table's rows are printed from: time,
nut_position, stage_position, control_current, nut_velocity,
stage_velocity.)");
  for (std::size_t c = 0; c < COLUMNS.size(); ++c) {
    response.def_property_readonly(
        COLUMNS[c].name, [c](const Response& r) { return r.columns[c]; }, COLUMNS[c].doc);
  }
  response
      .def_property_readonly(
          "parameters", [](const Response& r) { return r.parameters; },
          "The Parameters of the run, with the output interval its rows were taken at.")
      .def_readonly("current_saturated_s", &Response::current_saturated_s,
                    "time_step times the steps whose computed current the current_limit clipped "
                    "(0 without a limit), of every step whatever the rows.")
      .def_property_readonly(
          "reference",
          [](const Response& r) {
            const ModelCoefficients<double> model = model_coefficients(r.parameters);
            const auto rows = static_cast<std::size_t>(r.columns[0].size());
            py::array_t<double> reference(static_cast<py::ssize_t>(rows));
            for (std::size_t i = 0; i < rows; ++i) {
              reference.mutable_data()[i] = set_point_mm(r.columns[0].data()[i], model);
            }
            return reference;
          },
          "The set point of each row (mm): the move profile's reference where the parameters "
          "have one (move_velocity, move_acceleration), else 0.")
      .def("__len__", [](const Response& r) { return r.columns[0].size(); })
      .def("__repr__",
           [](const Response& r) { return "<Response of " + std::to_string(r.columns[0].size()) + " rows>"; })
      .def("to_pandas", &to_pandas, "A pandas DataFrame with one column per array.")
      .def("write_table", with_calls(calls, &write_table), py::arg("path"),
           R"(Writes the run's result table (the OUT_M.xls format): exactly the bytes
stagesim run writes. A table whose writing failed is removed; the OSError
names the file.)");

  m.def("run", with_calls(calls, &run), py::arg("params"), py::arg("every") = py::none(),
        R"(Runs the simulation once and returns its rows as a Response.

every overrides the parameters' output_interval (a row every `every` steps).
The run releases the GIL, so Python threads can run several at once, and
it ends with KeyboardInterrupt within a few milliseconds of a Ctrl-C (it
looks every 65,536 steps, however far apart its rows are). The six arrays
are views of one read-only block, which stays allocated while any of them
is referenced.)");

  m.def("metrics", with_calls(calls, &metrics), py::arg("source"), py::arg("target") = py::none(),
        R"(The step-response figures of a Response or of a result table file, as the
dict that stagesim metrics --json prints for it (figures that are not
defined are None), taken against target (mm) or, when it is None, against
each response's final value. A target that is no finite number raises
ValueError, as the CLI refuses it.

A Response's figures come from its rows' doubles: a sweep's figures, which
are taken at every step, when it has a row every step (run(p, every=1)); a
file's from its printed numbers. ["current"]["saturated"] is the Response's
current_saturated_s, of every step; a file alone cannot know it (None). A file that cannot be read raises OSError
(FileNotFoundError when missing), one that is no result table ValueError;
both name the file.)");

  m.def("stability", &stability, py::arg("params"),
        R"(Whether the control loop of params is stable, and by how much: the dict
that stagesim stability --json prints for a file of them, without "file".
The loop is analysed as the simulator steps it, friction and the sensor's
quantisation set aside: "verdict" ("stable", "marginal" or "unstable"),
"spectral_radius" (the largest |z|, the growth per step), "poles" (the five
closed-loop poles as re, im, magnitude), "modes" and "dominant_mode" (natural
frequency, damping ratio, time constant), "growth_over_run", and
"gain_margin" (ratio, db, frequency_hz), "phase_margin" (degrees,
frequency_hz) and "delay_margin" (steps, seconds), each None when the loop
gain never crosses (the delay margin also when the loop is not stable) or
when "response_overflows" is True: the loop gain overflows a double
somewhere on the unit circle.
Numbers that are not defined or not finite are None.

Parameters that leave the loop undefined (a zero mass, inertia, lead or time
step, a negative time step, coefficients that overflow) raise ValueError
with the reason, as the CLI gives it.)");

  py::class_<TuneOutcome>(m, "TuneResult", R"(What tune() found.

parameters is the best candidate's Parameters (None when no candidate was
judged at all), feasible whether it meets every requirement, values its
varied fields, figures the figures of its worst plant variation (None where
not defined), unmet why nothing feasible was found (None when it was), and
report the object stagesim tune --json prints.)")
      .def_readonly("parameters", &TuneOutcome::parameters, "The best candidate's Parameters, or None.")
      .def_readonly("feasible", &TuneOutcome::feasible, "Whether the best candidate meets every requirement.")
      .def_readonly("values", &TuneOutcome::values, "The best candidate's varied fields by name.")
      .def_readonly("figures", &TuneOutcome::figures,
                    "The best candidate's figures (of its worst variation) by the sweep CSV's names.")
      .def_readonly("report", &TuneOutcome::report, "The object stagesim tune --json prints.")
      .def_readonly("unmet", &TuneOutcome::unmet, "Why no candidate met the requirements, or None.")
      .def("__repr__", [](const TuneOutcome& t) {
        return std::string("<TuneResult ") + (t.feasible ? "feasible" : "not feasible") + ">";
      });

  m.def("tune", with_calls(calls, &tune), py::arg("params"), py::arg("vary"), py::arg("minimize") = py::none(),
        py::arg("maximize") = py::none(), py::arg("require") = py::tuple(), py::arg("robust") = py::dict(),
        py::arg("target") = py::none(), py::arg("budget") = 3000, py::arg("seed") = 1, py::arg("population") = 0,
        py::arg("jobs") = py::none(), py::arg("progress") = py::none(),
        R"(Searches the varied fields for the values that meet every requirement and
minimise (or maximise) one figure, as stagesim tune does (CMA-ES with
restarts, the same result for the same seed whatever jobs is), and returns a
TuneResult.

vary maps field names to (from, to) or (from, to, "log"), or to the CLI's
text "from:to[:log]". minimize or maximize names one figure (a column of the
sweep CSV, e.g. "stage_settling_time_s"); require is one "FIGURE<=VALUE"
or "FIGURE>=VALUE", or a list of them; the figures are taken against target
(mm, a finite number), or when it is None against each response's final value. robust maps fields to plant variations
as sweep's vary does; every candidate runs over all of them and is judged by
the worst. budget is the most runs (candidates times variations), population
that of the first run of the strategy (0: its default). progress, if given,
is called as progress(generation, runs) once a generation. Releases the GIL
and stops promptly on Ctrl-C with KeyboardInterrupt; bad options raise
ValueError with the CLI's message.

    best = stagesim.tune(p, vary={"position_gain": (0.01, 400, "log"),
                                  "velocity_gain": (1e-4, 200, "log")},
                         minimize="stage_settling_time_s",
                         require=["stage_overshoot_percent<=10"])
    best.parameters.write("TUNED.txt", like="IN_FM.txt"))");

  m.def("sweep", with_calls(calls, &sweep), py::arg("params"), py::arg("vary"), py::arg("target") = py::none(),
        py::arg("jobs") = py::none(), py::arg("progress") = py::none(),
        R"(Runs params over a grid of values and returns a pandas DataFrame with the
columns of stagesim sweep's CSV: index, the varied values, diverged,
diverged_at_s, diverged_reason, then the figures (NaN where not defined),
one row per run in grid order. The figures are taken at every step against
target (mm, a finite number), or when it is None against each response's
final value, which makes every run twice.

vary maps up to four field names to (from, to, count) or (from, to, count,
"log"), or to the CLI's text "from:to:count[:log]", e.g.
vary={"position_gain": (2, 100, 25), "velocity_gain": (0.005, 50, 25, "log")}.
The last axis varies fastest. jobs is the number of worker threads (default:
the number of cores). progress, if given, is called as progress(done, total)
a few times a second. The sweep releases the GIL and stops promptly on
Ctrl-C with KeyboardInterrupt. The CSV's first line is in frame.attrs["sweep"].)");
}
