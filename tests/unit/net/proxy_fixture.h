// A small HTTP proxy for tests that records the request heads it receives.
//
// CONNECT host:port opens a tunnel to 127.0.0.1:port, whatever the host, so a test can
// use a name that is not loopback-looking (and thus proxied) yet reach a local server.
// Any other request is answered by the proxy itself, with "proxied <request line>" as a
// body delimited by closing the connection.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net_test_util.h"

namespace travik::nettest {

class ProxyFixture {
 public:
  ProxyFixture() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listenFd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }

  ~ProxyFixture() {
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptThread_.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(listenFd_);
  }

  std::uint16_t port() const { return port_; }

  std::vector<std::string> heads() {
    std::lock_guard<std::mutex> lock(mu_);
    return heads_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      fds_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  static bool sendAll(int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  void serve(int fd) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    {
      std::lock_guard<std::mutex> lock(mu_);
      heads_.push_back(head);
    }
    std::string requestLine = head.substr(0, head.find("\r\n"));
    if (requestLine.rfind("CONNECT ", 0) != 0) {
      sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nproxied " +
                      requestLine);
      ::shutdown(fd, SHUT_WR);
      return;
    }
    std::string authority = requestLine.substr(8, requestLine.find(' ', 8) - 8);
    auto port = static_cast<std::uint16_t>(std::stoi(authority.substr(authority.rfind(':') + 1)));
    int upstream = connectLoopback(port);
    if (upstream < 0) {
      sendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      fds_.push_back(upstream);
    }
    sendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    pollfd fds[2] = {{fd, POLLIN, 0}, {upstream, POLLIN, 0}};
    char buf[16384];
    while (::poll(fds, 2, -1) > 0) {
      bool ended = false;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0 || !sendAll(fds[1 - i].fd, std::string(buf, static_cast<std::size_t>(n)))) ended = true;
      }
      if (ended) break;
    }
    ::shutdown(fd, SHUT_RDWR);
    ::shutdown(upstream, SHUT_RDWR);
  }

  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::mutex mu_;
  std::vector<std::string> heads_;    // guarded by mu_
  std::vector<int> fds_;              // guarded by mu_; closed at the end
  std::vector<std::thread> workers_;  // guarded by mu_
};

}  // namespace travik::nettest
