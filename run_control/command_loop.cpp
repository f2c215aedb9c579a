#include "run_control/command_loop.h"

#include <new>
#include <optional>
#include <string>

#include "data_files/parameter_set.h"
#include "run_control/flag_file.h"
#include "run_control/run_request.h"
#include "simulation/stage_state.h"

namespace stagesim {
namespace {

// A fault that lasts prints one line, not one a second.
class FaultReporter {
 public:
  explicit FaultReporter(std::ostream& messages) : messages_(messages) {}
  void report(const std::string& line) {
    if (line == last_line_) return;
    messages_ << line << '\n' << std::flush;
    last_line_ = line;
  }
  void clear() { last_line_.clear(); }

 private:
  std::ostream& messages_;
  std::string last_line_;
};

// What one poll did about code; the reason when it could not do it.
std::optional<std::string> serve_code(std::optional<char> code, const std::filesystem::path& dir,
                                      ParameterSet& params, RunContext& context,
                                      const std::atomic<bool>& stop) {
  if (code == FLAG_RUN) {
    // On failure the flag keeps its '1', so the next poll tries again.
    std::optional<std::string> error;
    try {
      error = serve_run_request(dir / PARAMETER_FILE_NAME, dir / RESULT_FILE_NAME, params, context, stop);
    } catch (const std::bad_alloc&) {
      error = "cannot serve the request: out of memory";
    }
    if (error) return *error + " (the request stays pending)";
    return write_flag(dir, FLAG_DONE);
  }
  if (code == FLAG_RESET) return write_flag(dir, FLAG_IDLE);
  return std::nullopt;
}

}  // namespace

int command_loop(const std::filesystem::path& dir, const std::function<void()>& pause,
                 const std::atomic<bool>& stop, std::ostream& messages) {
  ParameterSet params;
  RunContext context;
  FaultReporter faults(messages);
  // Whatever an earlier process left there must not take effect.
  if (auto error = write_flag(dir, FLAG_IDLE)) faults.report(*error);
  while (!stop) {
    // A flag that is no file it can use says so as its write did: one line.
    std::string unusable;
    const std::optional<char> code = read_flag(dir, &unusable);
    if (auto error = unusable.empty() ? serve_code(code, dir, params, context, stop)
                                       : std::optional<std::string>(unusable)) {
      faults.report(*error);
    } else {
      faults.clear();
    }
    if (stop) break;
    pause();
    if (code == FLAG_QUIT) break;
  }
  return 0;
}

}  // namespace stagesim
