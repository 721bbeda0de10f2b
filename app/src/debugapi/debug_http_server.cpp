// Connection handling of the debug API's HTTP server.
#include "debugapi/debug_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "debugapi/debug_api.hpp"
#include "debugapi/peer_user.hpp"

namespace velmora_flasher::debugapi {
namespace {

using Clock = std::chrono::steady_clock;

// What the accepting thread asks of the task that httplib hands the pool for a connection just
// accepted. The task only calls process_and_close_socket(sock), so running it in "name" mode
// tells the pool which connection it holds before the connection takes a place.
enum class ConnectionTask { serve, name, refuse_busy, refuse_foreign };
thread_local ConnectionTask connection_task = ConnectionTask::serve;
thread_local int named_socket = -1;

// Runs `fn` on this thread in the given mode.
void run_as(ConnectionTask mode, const std::function<void()>& fn) {
  connection_task = mode;
  fn();
  connection_task = ConnectionTask::serve;
}

// One end of a connected socket, numeric.
std::optional<TcpEndpoint> socket_endpoint(int fd, int (*query)(int, sockaddr*, socklen_t*)) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (query(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    if (!::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text)) return std::nullopt;
    return TcpEndpoint{text, ntohs(v4.sin_port)};
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (!::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text)) return std::nullopt;
    return TcpEndpoint{text, ntohs(v6.sin6_port)};
  }
  return std::nullopt;
}

// Whether the local user at the far end of a connection may use the API, from the kernel's
// socket tables.
bool peer_is_allowed(int fd) {
  const auto peer = socket_endpoint(fd, ::getpeername);
  const auto local = socket_endpoint(fd, ::getsockname);
  return peer && local && peer_user_allowed(connection_peer_uid(*peer, *local));
}

// Workers for accepted connections, with a bounded queue. Each connection's peer is checked on
// the accepting thread first: another local user's connection is answered and closed there and
// then, so it never takes a worker or a waiting place from the owner. A connection beyond the
// bound is run at once on the accepting thread, marked as refused, which answers it without
// reading.
class BoundedPool final : public httplib::TaskQueue {
 public:
  BoundedPool(std::size_t workers, std::size_t waiting) : capacity_(workers + waiting) {
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  }
  ~BoundedPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    named_socket = -1;
    run_as(ConnectionTask::name, fn);
    if (named_socket >= 0 && !peer_is_allowed(named_socket)) {
      run_as(ConnectionTask::refuse_foreign, fn);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      if (!stopping_ && busy_ + jobs_.size() < capacity_) {
        jobs_.push_back(std::move(fn));
        wake_.notify_one();
        return;
      }
    }
    run_as(ConnectionTask::refuse_busy, fn);
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, and every queued connection was served
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      ++busy_;
      lock.unlock();
      job();
      lock.lock();
      --busy_;
    }
  }

  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::size_t busy_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// A connection's stream whose reads end at a fixed deadline and whose writes end a fixed time
// after the first one, however the client trickles its bytes.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(int fd, Clock::time_point read_deadline, Clock::duration write_limit)
      : fd_(fd), read_deadline_(read_deadline), write_limit_(write_limit) {}

  bool is_readable() const override { return wait_for(POLLIN, read_deadline_); }
  bool is_writable() const override { return wait_for(POLLOUT, write_deadline()); }

  ssize_t read(char* ptr, size_t size) override {
    if (!wait_for(POLLIN, read_deadline_)) return -1;
    for (;;) {
      const ssize_t n = ::recv(fd_, ptr, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!wait_for(POLLOUT, write_deadline())) return -1;
    for (;;) {
      const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(::getsockname, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  Clock::time_point write_deadline() const {
    if (!write_deadline_) write_deadline_ = Clock::now() + write_limit_;
    return *write_deadline_;
  }

  bool wait_for(short events, Clock::time_point deadline) const {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd entry{fd_, events, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      return ready > 0;
    }
  }

  void address_of(int (*query)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    const auto endpoint = socket_endpoint(fd_, query);
    ip = endpoint ? endpoint->address : std::string();
    port = endpoint ? endpoint->port : -1;
  }

  int fd_;
  Clock::time_point read_deadline_;
  Clock::duration write_limit_;
  mutable std::optional<Clock::time_point> write_deadline_;
};

// Answers a connection without reading its request. Never waits: the accepting thread must go
// straight back to accepting.
void refuse(int fd, int status, std::string_view reason, std::string_view message) {
  const std::string body = debug_error_reply(status, message).body;
  const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body;
  static_cast<void>(::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT));
  ::shutdown(fd, SHUT_WR);
  // Whatever of the request has already arrived is taken in, so that closing does not reset the
  // connection before the client has read the answer; nothing more is waited for.
  char discard[4096];
  for (std::size_t taken = 0; taken < 65536;) {
    const ssize_t n = ::recv(fd, discard, sizeof discard, MSG_DONTWAIT);
    if (n <= 0) break;
    taken += static_cast<std::size_t>(n);
  }
}

}  // namespace

DebugHttpServer::DebugHttpServer(DebugServerLimits limits) : limits_(limits) {
  // cpp-httplib's default also sets SO_REUSEPORT, which lets a second instance bind the same
  // port and take part of its connections. Only SO_REUSEADDR, for a quick restart.
  set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  new_task_queue = [limits] { return new BoundedPool(limits.workers, limits.waiting); };
}

bool DebugHttpServer::process_and_close_socket(socket_t sock) {
  if (connection_task == ConnectionTask::name) {
    named_socket = sock;
    return false;  // the socket stays open for the task's real run
  }
  bool served = false;
  if (connection_task == ConnectionTask::refuse_foreign) {
    refuse(sock, 403, "Forbidden", peer_message);
  } else if (connection_task == ConnectionTask::refuse_busy) {
    refuse(sock, 503, "Service Unavailable", busy_message);
  } else {
    DeadlineStream stream(sock, Clock::now() + limits_.read_limit, limits_.write_limit);
    bool closed = false;
    served = process_request(stream, /*close_connection=*/true, closed, nullptr);
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return served;
}

}  // namespace velmora_flasher::debugapi
