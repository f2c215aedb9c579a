#pragma once

// How the workbench takes its connections, so that slow clients cannot take
// it: one thread waits for the heads of all of them at once, each request has
// a few seconds to arrive whole (head and body), and only once its head is in
// is it handed to a thread: to one of those kept for requests that carry the
// token, or to one of the few for the rest. Loopback clients all share one
// address, so nothing counts connections by address.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

namespace stagesim::web {

using GateClock = std::chrono::steady_clock;

// A request's head and body must have arrived this long after the workbench
// began to wait for it, or the connection is closed.
inline constexpr auto REQUEST_ARRIVAL_TIME = std::chrono::seconds(5);
// Each write of an answer must get on within this.
inline constexpr auto ANSWER_WRITE_TIME = std::chrono::seconds(5);
// What a connection the workbench closes may still send, read and dropped so
// that its client gets the answer before the end, not a reset.
inline constexpr auto LINGER_TIME = std::chrono::seconds(2);
// No browser sends a head of more; past it the connection is closed.
inline constexpr std::size_t MAX_HEAD_BYTES = 64 << 10;
// What a client that does not read can have the system hold for it: left to
// itself Linux lets a send buffer grow to megabytes. Loopback still moves
// gigabytes a second through this much.
inline constexpr int SEND_BUFFER_BYTES = 256 << 10;

// A request's head as far as the gate reads it.
struct RequestHead {
  std::string target;                                       // as in the request line
  std::vector<std::pair<std::string, std::string>> fields;  // names in lower case, values trimmed
  // The value of the first field of that (lower-case) name; empty when none.
  std::string_view field(std::string_view lower_name) const;
};

// The head in bytes up to (not with) its blank line; nothing when the request line is no request's.
std::optional<RequestHead> parse_request_head(std::string_view head);

// The value of the query parameter name in a request target; empty when none.
std::string_view query_value(std::string_view target, std::string_view name);

// The value of the cookie name in a Cookie field; empty when none.
std::string_view cookie_value(std::string_view cookies, std::string_view name);

// One client's connection between its requests.
struct Connection {
  socket_t socket;
  std::string bytes;              // read from the socket, not yet taken by a request
  GateClock::time_point deadline;  // for the request now arriving, or for the lingering
  std::size_t head_bytes = 0;      // of the request now arriving, its blank line included
  // Its body's length, or nothing when it is not known from the head (chunked,
  // or a length that is no number): then the connection ends after the answer.
  std::optional<std::uint64_t> body_bytes = 0;
  int requests_answered = 0;
  bool lingering = false;  // reads are dropped until the client closes or the deadline
};

// What a request's bytes are to httplib: those the gate read first, then the
// socket's, until the request's deadline; writes wait ANSWER_WRITE_TIME at most.
class ConnectionStream final : public httplib::Stream {
 public:
  // max_body_bytes: past this many bytes after the head, reads fail, whatever
  // the request's framing says (the handlers refuse well before it).
  ConnectionStream(Connection& connection, std::uint64_t max_body_bytes);
  ~ConnectionStream() override;

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override;

  // Bytes taken by the request, its head included.
  std::uint64_t taken() const { return taken_; }
  // A read ran past the deadline or the limit, or a write failed.
  bool failed() const { return failed_; }

 private:
  Connection& connection_;
  std::uint64_t max_taken_;
  std::size_t offset_ = 0;  // in connection_.bytes
  std::uint64_t taken_ = 0;
  bool failed_ = false;
};

// Waits for the heads of many connections on one thread.
class ConnectionGate {
 public:
  // Called on the gate's thread with a connection whose head has arrived whole.
  using HeadArrived = std::function<void(std::unique_ptr<Connection>, const RequestHead&)>;

  // At most max_waiting connections wait for their heads; past that the one
  // that has waited longest is closed.
  ConnectionGate(std::size_t max_waiting, HeadArrived arrived);
  ~ConnectionGate();
  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;

  // A new connection: its first request has REQUEST_ARRIVAL_TIME from now.
  void admit(socket_t socket);
  // A connection answered: its next request has REQUEST_ARRIVAL_TIME from now.
  void admit(std::unique_ptr<Connection> connection);
  // Ends the connection: the answer is sent, what the client still sends is
  // read and dropped for LINGER_TIME, then it is closed.
  void close_after_answer(std::unique_ptr<Connection> connection);
  // Closes every connection it holds and takes no more.
  void stop();

 private:
  void take(std::unique_ptr<Connection> connection);
  void run();
  void wake();
  // Reads what the connection has sent; false when it is to be closed.
  bool read_from(Connection& connection);

  const std::size_t max_waiting_;
  const HeadArrived arrived_;
  socket_t wake_socket_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> arriving_;  // under mutex_
  bool stopping_ = false;                               // under mutex_
  std::vector<std::unique_ptr<Connection>> waiting_;    // the gate's thread's own
  std::thread thread_;
};

// Threads that answer the connections handed to them, one request each time.
class AnswerThreads {
 public:
  using Answer = std::function<void(std::unique_ptr<Connection>)>;
  // At most max_queued connections wait for a thread; past that a new one is closed.
  AnswerThreads(int threads, std::size_t max_queued, Answer answer);
  ~AnswerThreads();
  AnswerThreads(const AnswerThreads&) = delete;
  AnswerThreads& operator=(const AnswerThreads&) = delete;

  void hand(std::unique_ptr<Connection> connection);
  // Lets the threads end once their answers are done; the queued ones are closed.
  void stop();

 private:
  const std::size_t max_queued_;
  const Answer answer_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::unique_ptr<Connection>> queued_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Closes a socket at once.
void close_connection_socket(socket_t socket);

}  // namespace stagesim::web
