#include "web/connection_gate.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace stagesim::web {
namespace {

#ifdef _WIN32
using PollEntry = WSAPOLLFD;
int poll_sockets(PollEntry* entries, std::size_t count, int timeout_ms) {
  return WSAPoll(entries, static_cast<ULONG>(count), timeout_ms);
}
bool interrupted() { return false; }
constexpr int SEND_FLAGS = 0;
constexpr int SHUT_SENDING = SD_SEND;
using IoSize = int;
#else
using PollEntry = pollfd;
int poll_sockets(PollEntry* entries, std::size_t count, int timeout_ms) {
  return ::poll(entries, static_cast<nfds_t>(count), timeout_ms);
}
bool interrupted() { return errno == EINTR; }
constexpr int SEND_FLAGS = MSG_NOSIGNAL;  // a client gone is a failed write, not SIGPIPE
constexpr int SHUT_SENDING = SHUT_WR;
using IoSize = std::size_t;
#endif

// Milliseconds from now until deadline, rounded up so that a wait never ends
// just before it; 0 once it has passed.
int milliseconds_until(GateClock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - GateClock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Whether the socket is ready for events before deadline; a closed or failed
// connection counts as ready: the read or write that follows says which.
bool ready_before(socket_t socket, short events, GateClock::time_point deadline) {
  for (;;) {
    PollEntry entry{};
    entry.fd = socket;
    entry.events = events;
    const int ready = poll_sockets(&entry, 1, milliseconds_until(deadline));
    if (ready > 0) return true;
    if (ready == 0 || !interrupted()) return false;
  }
}

std::string lower_case(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A Content-Length of digits only; nothing otherwise.
std::optional<std::uint64_t> content_length(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t length = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return length;
}

void ip_and_port(socket_t socket, bool of_peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  auto* named = reinterpret_cast<sockaddr*>(&address);
  if ((of_peer ? getpeername(socket, named, &length) : getsockname(socket, named, &length)) != 0) return;
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  if (getnameinfo(named, length, host, sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(service);
  }
}

// A datagram socket on loopback connected to itself: a byte sent to it ends
// the gate's wait, so that a connection handed to it is waited for at once.
socket_t wake_socket() {
  socket_t socket = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (socket == INVALID_SOCKET) return socket;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  auto* named = reinterpret_cast<sockaddr*>(&address);
  if (::bind(socket, named, sizeof address) != 0 || getsockname(socket, named, &length) != 0 ||
      ::connect(socket, named, sizeof address) != 0) {
    close_connection_socket(socket);
    return INVALID_SOCKET;
  }
  return socket;
}

}  // namespace

void close_connection_socket(socket_t socket) {
#ifdef _WIN32
  closesocket(socket);
#else
  ::close(socket);
#endif
}

std::string_view RequestHead::field(std::string_view lower_name) const {
  for (const auto& [name, value] : fields) {
    if (name == lower_name) return value;
  }
  return {};
}

std::optional<RequestHead> parse_request_head(std::string_view head) {
  RequestHead parsed;
  std::size_t line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const std::size_t method_end = request_line.find(' ');
  if (method_end == std::string_view::npos) return std::nullopt;
  const std::size_t target_end = request_line.find(' ', method_end + 1);
  if (target_end == std::string_view::npos) return std::nullopt;
  parsed.target = std::string(request_line.substr(method_end + 1, target_end - method_end - 1));
  while (line_end != std::string_view::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, line_end == std::string_view::npos ? line_end : line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    parsed.fields.emplace_back(lower_case(trimmed(line.substr(0, colon))),
                               std::string(trimmed(line.substr(colon + 1))));
  }
  return parsed;
}

std::string_view query_value(std::string_view target, std::string_view name) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return {};
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const std::size_t end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return {};
}

std::string_view cookie_value(std::string_view cookies, std::string_view name) {
  while (!cookies.empty()) {
    const std::size_t end = cookies.find(';');
    const std::string_view pair = trimmed(cookies.substr(0, end));
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
    if (end == std::string_view::npos) break;
    cookies.remove_prefix(end + 1);
  }
  return {};
}

ConnectionStream::ConnectionStream(Connection& connection, std::uint64_t max_body_bytes)
    : connection_(connection), max_taken_(connection.head_bytes + max_body_bytes) {}

// What the client sent after this request stays for the next.
ConnectionStream::~ConnectionStream() { connection_.bytes.erase(0, offset_); }

bool ConnectionStream::is_readable() const {
  return offset_ < connection_.bytes.size() || ready_before(connection_.socket, POLLIN, connection_.deadline);
}

bool ConnectionStream::is_writable() const {
  return ready_before(connection_.socket, POLLOUT, GateClock::now() + ANSWER_WRITE_TIME);
}

ssize_t ConnectionStream::read(char* ptr, size_t size) {
  std::string& bytes = connection_.bytes;
  if (taken_ >= max_taken_) {
    failed_ = true;
    return -1;
  }
  if (offset_ == bytes.size()) {
    bytes.clear();
    offset_ = 0;
    if (!ready_before(connection_.socket, POLLIN, connection_.deadline)) {
      failed_ = true;
      return -1;
    }
    char chunk[16384];
    const auto got = ::recv(connection_.socket, chunk, static_cast<IoSize>(sizeof chunk), 0);
    if (got <= 0) {
      failed_ = true;  // at its end, the connection carries no further request
      return got < 0 ? -1 : 0;
    }
    bytes.assign(chunk, static_cast<std::size_t>(got));
  }
  const std::size_t given = static_cast<std::size_t>(
      std::min<std::uint64_t>({size, bytes.size() - offset_, max_taken_ - taken_}));
  std::memcpy(ptr, bytes.data() + offset_, given);
  offset_ += given;
  taken_ += given;
  return static_cast<ssize_t>(given);
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
  if (!is_writable()) {
    failed_ = true;
    return -1;
  }
  // The socket's own send timeout (the server's write timeout) bounds a send
  // that finds less room than it has bytes.
  const auto sent =
      ::send(connection_.socket, ptr, static_cast<IoSize>(std::min<std::size_t>(size, INT_MAX)), SEND_FLAGS);
  if (sent < 0) {
    failed_ = true;
    return -1;
  }
  return static_cast<ssize_t>(sent);
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  ip_and_port(connection_.socket, true, ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
  ip_and_port(connection_.socket, false, ip, port);
}

socket_t ConnectionStream::socket() const { return connection_.socket; }

ConnectionGate::ConnectionGate(std::size_t max_waiting, HeadArrived arrived)
    : max_waiting_(max_waiting), arrived_(std::move(arrived)), wake_socket_(wake_socket()) {
  thread_ = std::thread([this] { run(); });
}

ConnectionGate::~ConnectionGate() {
  stop();
  if (wake_socket_ != INVALID_SOCKET) close_connection_socket(wake_socket_);
}

void ConnectionGate::admit(socket_t socket) {
  const int send_buffer = SEND_BUFFER_BYTES;
  setsockopt(socket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&send_buffer), sizeof send_buffer);
  auto connection = std::make_unique<Connection>();
  connection->socket = socket;
  admit(std::move(connection));
}

void ConnectionGate::admit(std::unique_ptr<Connection> connection) {
  connection->deadline = GateClock::now() + REQUEST_ARRIVAL_TIME;
  connection->head_bytes = 0;
  connection->body_bytes = 0;
  take(std::move(connection));
}

void ConnectionGate::close_after_answer(std::unique_ptr<Connection> connection) {
  // The answer goes out before the end of the connection, which the client
  // sees once it has read it.
  ::shutdown(connection->socket, SHUT_SENDING);
  connection->lingering = true;
  connection->bytes.clear();
  connection->deadline = GateClock::now() + LINGER_TIME;
  take(std::move(connection));
}

void ConnectionGate::take(std::unique_ptr<Connection> connection) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_) {
      arriving_.push_back(std::move(connection));
      connection = nullptr;
    }
  }
  if (connection) {
    close_connection_socket(connection->socket);
    return;
  }
  wake();
}

void ConnectionGate::wake() {
  if (wake_socket_ == INVALID_SOCKET) return;
  const char byte = 0;
  ::send(wake_socket_, &byte, 1, 0);
}

void ConnectionGate::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
}

bool ConnectionGate::read_from(Connection& connection) {
  char chunk[16384];
  const auto got = ::recv(connection.socket, chunk, static_cast<IoSize>(sizeof chunk), 0);
  if (got <= 0) return false;
  if (!connection.lingering) connection.bytes.append(chunk, static_cast<std::size_t>(got));
  return true;
}

void ConnectionGate::run() {
  // Hands the connection on once its head is whole; false while it is not.
  auto hand_on_if_whole = [this](std::unique_ptr<Connection>& connection) {
    if (connection->lingering) return false;
    const std::size_t end = connection->bytes.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const std::string_view head = std::string_view(connection->bytes).substr(0, end);
    const std::optional<RequestHead> parsed = parse_request_head(head);
    const RequestHead request = parsed ? *parsed : RequestHead{};
    connection->head_bytes = end + 4;
    if (!request.field("transfer-encoding").empty()) {
      connection->body_bytes = std::nullopt;
    } else {
      const std::string_view length = request.field("content-length");
      connection->body_bytes = length.empty() ? std::optional<std::uint64_t>(0) : content_length(length);
    }
    arrived_(std::move(connection), request);
    return true;
  };
  std::vector<PollEntry> entries;
  for (;;) {
    std::vector<std::unique_ptr<Connection>> arrived;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
      arrived.swap(arriving_);
    }
    for (std::unique_ptr<Connection>& connection : arrived) {
      if (hand_on_if_whole(connection)) continue;  // a request sent right after the last
      if (waiting_.size() >= max_waiting_) {
        const auto oldest = std::min_element(waiting_.begin(), waiting_.end(), [](const auto& a, const auto& b) {
          return a->deadline < b->deadline;
        });
        close_connection_socket((*oldest)->socket);
        waiting_.erase(oldest);
      }
      waiting_.push_back(std::move(connection));
    }

    GateClock::time_point soonest = GateClock::now() + std::chrono::seconds(1);
    entries.assign(1, PollEntry{});
    entries[0].fd = wake_socket_;
    entries[0].events = POLLIN;
    for (const auto& connection : waiting_) {
      soonest = std::min(soonest, connection->deadline);
      PollEntry entry{};
      entry.fd = connection->socket;
      entry.events = POLLIN;
      entries.push_back(entry);
    }
    // Without a wake socket, a connection handed back is seen within 10 ms.
    const int wait_ms = wake_socket_ == INVALID_SOCKET ? std::min(10, milliseconds_until(soonest))
                                                       : milliseconds_until(soonest);
    // Without a wake socket there is nothing to poll in its place.
    const std::size_t first = wake_socket_ == INVALID_SOCKET ? 1 : 0;
    if (poll_sockets(entries.data() + first, entries.size() - first, wait_ms) < 0 && !interrupted()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // not to spin on a failing poll
      continue;
    }
    if (first == 0 && (entries[0].revents & POLLIN) != 0) {
      char byte;
      ::recv(wake_socket_, &byte, 1, 0);
    }
    const GateClock::time_point now = GateClock::now();
    std::vector<std::unique_ptr<Connection>> still;
    for (std::size_t i = 0; i < waiting_.size(); ++i) {
      std::unique_ptr<Connection>& connection = waiting_[i];
      if (entries[i + 1].revents != 0) {
        if (!read_from(*connection)) {
          close_connection_socket(connection->socket);
          continue;
        }
        if (hand_on_if_whole(connection)) continue;
        if (connection->bytes.size() > MAX_HEAD_BYTES) {
          close_connection_socket(connection->socket);
          continue;
        }
      }
      if (now >= connection->deadline) {
        close_connection_socket(connection->socket);
        continue;
      }
      still.push_back(std::move(connection));
    }
    waiting_ = std::move(still);
  }
  for (const auto& connection : waiting_) close_connection_socket(connection->socket);
  waiting_.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& connection : arriving_) close_connection_socket(connection->socket);
  arriving_.clear();
}

AnswerThreads::AnswerThreads(int threads, std::size_t max_queued, Answer answer)
    : max_queued_(max_queued), answer_(std::move(answer)) {
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      for (;;) {
        std::unique_ptr<Connection> connection;
        {
          std::unique_lock<std::mutex> lock(mutex_);
          ready_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
          if (stopping_) return;
          connection = std::move(queued_.front());
          queued_.pop_front();
        }
        answer_(std::move(connection));
      }
    });
  }
}

AnswerThreads::~AnswerThreads() { stop(); }

void AnswerThreads::hand(std::unique_ptr<Connection> connection) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_ && queued_.size() < max_queued_) {
      queued_.push_back(std::move(connection));
      connection = nullptr;
    }
  }
  if (connection) {
    close_connection_socket(connection->socket);
    return;
  }
  ready_.notify_one();
}

void AnswerThreads::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& connection : queued_) close_connection_socket(connection->socket);
  queued_.clear();
}

}  // namespace stagesim::web
