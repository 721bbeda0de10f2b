// A cpp-httplib server on 127.0.0.1 with a port chosen by the system, served on a thread of
// its own for the life of the object; and a one-shot raw socket server for answers that a
// well-behaved server library would never send.
#pragma once

#include <httplib.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace platform::testing {

class LoopbackServer {
 public:
  explicit LoopbackServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>());
  ~LoopbackServer();
  httplib::Server& operator*() { return *server_; }
  httplib::Server* operator->() { return server_.get(); }
  // Starts serving; call after the routes are in place.
  void start();
  int port() const { return port_; }
  std::string url(const std::string& path = "/") const;
  std::string scheme = "http";

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// Accepts connections one after another and hands each accepted socket to the handler, which
// reads what it likes and writes raw bytes; the socket is closed when the handler returns.
class RawServer {
 public:
  explicit RawServer(std::function<void(int fd)> handler);
  ~RawServer();
  int port() const { return port_; }
  std::string url(const std::string& path = "/") const;

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Reads the request head (up to the blank line) from a raw socket.
std::string read_request_head(int fd);
void write_all(int fd, const std::string& bytes);
// Answers 200 with a body that goes on until the client stops reading (at most 256 MiB):
// the server of a client that collects answers without a cap.
void write_endless_answer(int fd);

}  // namespace platform::testing
