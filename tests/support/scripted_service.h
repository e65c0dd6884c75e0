// A local TCP service for replay tests: on 127.0.0.1 port 0, it reads each connection's request
// (the head, then a Content-Length body), keeps the bytes it received, and plays a script of
// steps: write bytes (at once, or only once the peer has closed, at most 10 s later), pause, then
// end the connection by closing it, resetting it, or holding it open until the peer closes (at
// most 60 s). One thread per connection; thread-safe.
// Destroying it closes the listener and every connection and joins the threads.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tevla::testing {

class ScriptedService {
 public:
  enum class End { Close, Reset, Hold };
  struct Step {
    std::string write;
    std::chrono::milliseconds pause{0};  // after the write
    // Bytes a reader that stops in time never gets: written once the peer has closed (or, when it
    // has not, after 10 s, so that a reader that wrongly waits for them gets them after all).
    bool after_peer_closed = false;
  };
  struct Script {
    std::vector<Step> steps;
    End end = End::Close;
  };

  explicit ScriptedService(Script script);
  ~ScriptedService();
  ScriptedService(const ScriptedService&) = delete;
  ScriptedService& operator=(const ScriptedService&) = delete;

  std::uint16_t port() const { return port_; }
  // The request bytes of every connection so far, in the order they were accepted.
  std::vector<std::string> received() const;

 private:
  void accept_loop();
  void serve(std::shared_ptr<boost::asio::ip::tcp::socket> socket);

  const Script script_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> sockets_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
  std::thread acceptor_thread_;
};

}  // namespace tevla::testing
