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
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "debugapi/debug_api.hpp"

namespace velmora_flasher::debugapi {
namespace {

using Clock = std::chrono::steady_clock;

// Set while the accepting thread runs a connection that the pool had no room for.
thread_local bool refusing_connection = false;

// Workers for accepted connections, with a bounded queue. A connection beyond the bound is
// run at once on the accepting thread, marked as refused, which answers it without reading.
class BoundedPool final : public httplib::TaskQueue {
 public:
  BoundedPool(std::size_t workers, std::size_t waiting) : capacity_(workers + waiting) {
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  }
  ~BoundedPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      if (!stopping_ && busy_ + jobs_.size() < capacity_) {
        jobs_.push_back(std::move(fn));
        wake_.notify_one();
        return;
      }
    }
    refusing_connection = true;
    fn();
    refusing_connection = false;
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
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ip.clear();
    port = -1;
    if (query(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
      if (::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text)) ip = text;
      port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
      const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
      if (::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text)) ip = text;
      port = ntohs(v6.sin6_port);
    }
  }

  int fd_;
  Clock::time_point read_deadline_;
  Clock::duration write_limit_;
  mutable std::optional<Clock::time_point> write_deadline_;
};

void refuse(int fd) {
  const std::string body = debug_error_reply(503, busy_message).body;
  const std::string answer = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  // Never waits: the accepting thread must go straight back to accepting.
  static_cast<void>(::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT));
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
  bool served = false;
  if (refusing_connection) {
    refuse(sock);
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
