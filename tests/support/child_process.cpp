#include "tests/support/child_process.h"

#include "data_files/file_io.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace stagesim::testing {

void sleep_for_ms(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

#ifdef _WIN32

namespace {

// Quotes one argument by the rules CommandLineToArgvW undoes.
std::wstring quoted_argument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') quoted.append(backslashes * 2 + 1, L'\\');
    else quoted.append(backslashes, L'\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(backslashes * 2, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

HANDLE inheritable_output(const std::filesystem::path& path) {
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), nullptr, TRUE};
  HANDLE handle = CreateFileW(path.wstring().c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &attributes,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create " + path.string());
  return handle;
}

}  // namespace

ChildProcess start_child(const std::filesystem::path& executable,
                         const std::vector<std::string>& arguments,
                         const std::filesystem::path& working_dir,
                         const std::filesystem::path& stdout_file,
                         const std::filesystem::path& stderr_file, bool /*unprivileged*/) {
  std::wstring command_line = quoted_argument(executable.wstring());
  for (const std::string& argument : arguments) {
    command_line += L" " + quoted_argument(path_from_utf8(argument).wstring());  // UTF-8 arguments
  }
  HANDLE out = inheritable_output(stdout_file);
  HANDLE err = inheritable_output(stderr_file);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION info{};
  const BOOL started = CreateProcessW(executable.wstring().c_str(), command_line.data(), nullptr,
                                      nullptr, TRUE, 0, nullptr, working_dir.wstring().c_str(),
                                      &startup, &info);
  CloseHandle(out);
  CloseHandle(err);
  if (!started) throw std::runtime_error("cannot start " + executable.string());
  CloseHandle(info.hThread);
  ChildProcess child;
  child.process_handle = info.hProcess;
  return child;
}

std::optional<int> wait_child(ChildProcess& child, std::chrono::milliseconds timeout) {
  if (child.process_handle == nullptr) return std::nullopt;
  if (WaitForSingleObject(child.process_handle, static_cast<DWORD>(timeout.count())) !=
      WAIT_OBJECT_0) {
    return std::nullopt;
  }
  DWORD status = 0;
  GetExitCodeProcess(child.process_handle, &status);
  CloseHandle(child.process_handle);
  child.process_handle = nullptr;
  return static_cast<int>(status);
}

void kill_child(ChildProcess& child) {
  if (child.process_handle == nullptr) return;
  TerminateProcess(child.process_handle, 137);
  WaitForSingleObject(child.process_handle, INFINITE);
  CloseHandle(child.process_handle);
  child.process_handle = nullptr;
}

#else

ChildProcess start_child(const std::filesystem::path& executable,
                         const std::vector<std::string>& arguments,
                         const std::filesystem::path& working_dir,
                         const std::filesystem::path& stdout_file,
                         const std::filesystem::path& stderr_file, bool unprivileged) {
  constexpr uid_t NOBODY = 65534;
  const bool drop_root = unprivileged && geteuid() == 0;
  std::vector<std::string> argv_text{executable.string()};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("cannot fork");
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    const int out = open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
        chdir(working_dir.c_str()) != 0) {
      _exit(127);
    }
    if (drop_root && (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0)) {
      _exit(126);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  ChildProcess child;
  child.pid = pid;
  return child;
}

std::optional<int> wait_child(ChildProcess& child, std::chrono::milliseconds timeout) {
  if (child.pid < 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t done = waitpid(child.pid, &status, WNOHANG);
    if (done == child.pid) {
      child.pid = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    sleep_for_ms(10);
  }
}

void kill_child(ChildProcess& child) {
  if (child.pid < 0) return;
  kill(child.pid, SIGKILL);
  int status = 0;
  waitpid(child.pid, &status, 0);
  child.pid = -1;
}

#endif

std::optional<long> resident_kib(const ChildProcess& child) {
#ifdef __linux__
  std::ifstream status("/proc/" + std::to_string(child.pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
#else
  (void)child;
#endif
  return std::nullopt;
}

CommandResult run_command(const std::filesystem::path& executable,
                          const std::vector<std::string>& arguments,
                          const std::filesystem::path& working_dir,
                          std::chrono::milliseconds timeout) {
  TemporaryFolder capture;
  const auto out = capture.path() / "stdout";
  const auto err = capture.path() / "stderr";
  ChildProcess child = start_child(executable, arguments, working_dir, out, err);
  CommandResult result;
  if (auto status = wait_child(child, timeout)) {
    result.exit_status = *status;
  } else {
    kill_child(child);
  }
  result.standard_output = read_whole_file(out);
  result.standard_error = read_whole_file(err);
  return result;
}

std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void write_whole_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void place_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::path placing = path;
  placing += ".placing";
  write_whole_file(placing, bytes);
  std::filesystem::rename(placing, path);
}

void copy_contents(const std::filesystem::path& from, const std::filesystem::path& to) {
  place_file(to, read_whole_file(from));
}

TemporaryFolder::TemporaryFolder() {
  static std::atomic<unsigned> counter{0};
  std::random_device entropy;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = "stagesim-test-" + std::to_string(entropy()) + "-" +
                             std::to_string(counter.fetch_add(1));
    if (std::filesystem::create_directory(base / name)) {
      path_ = base / name;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace stagesim::testing
