// A small HTTP proxy of the tests' own on loopback: it answers CONNECT by
// tunnelling to the target (whose name it maps to an address of the test's
// choosing), counts the tunnels per target, can insist on Basic credentials
// (407 until they come), and serves one PAC file on GET /proxy.pac.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace proxytest {

class ConnectProxy {
 public:
  // Every target name is reached at `upstreamAddr` (the target's port kept).
  explicit ConnectProxy(std::string upstreamAddr) : upstream_(std::move(upstreamAddr)) {
    lfd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(lfd_, 64);
    socklen_t len = sizeof a;
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~ConnectProxy() {
    stop_ = true;
    shutdown(lfd_, SHUT_RDWR);
    close(lfd_);
    acceptor_.join();
    std::vector<std::thread> ts;
    {
      std::lock_guard<std::mutex> l(mu_);
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
      ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
  }

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Basic credentials the proxy insists on; empty: none wanted.
  void RequireBasic(std::string base64UserPass) {
    std::lock_guard<std::mutex> l(mu_);
    basic_ = std::move(base64UserPass);
  }
  void SetPac(std::string text) {
    std::lock_guard<std::mutex> l(mu_);
    pac_ = std::move(text);
  }
  // Tunnels opened, by "host:port" as the CONNECT named it.
  std::map<std::string, int> Tunnels() {
    std::lock_guard<std::mutex> l(mu_);
    return tunnels_;
  }
  int Refused() {
    std::lock_guard<std::mutex> l(mu_);
    return refused_;
  }
  int PacFetches() {
    std::lock_guard<std::mutex> l(mu_);
    return pacFetches_;
  }

 private:
  void AcceptLoop() {
    while (!stop_) {
      int fd = accept(lfd_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard<std::mutex> l(mu_);
      open_.push_back(fd);
      threads_.emplace_back([this, fd] {
        Serve(fd);
        std::lock_guard<std::mutex> l2(mu_);
        std::erase(open_, fd);
        close(fd);
      });
    }
  }

  static bool SendAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // One request head, or "" when the peer went away.
  static std::string ReadHead(int fd) {
    std::string head;
    char c;
    while (head.size() < 16384 && head.find("\r\n\r\n") == std::string::npos) {
      if (recv(fd, &c, 1, 0) != 1) return "";
      head += c;
    }
    return head;
  }

  void Serve(int fd) {
    for (;;) {
      std::string head = ReadHead(fd);
      if (head.empty()) return;
      std::string line = head.substr(0, head.find("\r\n"));
      if (line.rfind("GET /proxy.pac ", 0) == 0) {
        std::string body;
        {
          std::lock_guard<std::mutex> l(mu_);
          body = pac_;
          ++pacFetches_;
        }
        SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        return;
      }
      if (line.rfind("CONNECT ", 0) != 0) {
        SendAll(fd, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
      }
      std::string target = line.substr(8, line.find(' ', 8) - 8);
      std::string want;
      {
        std::lock_guard<std::mutex> l(mu_);
        want = basic_;
      }
      if (!want.empty() && head.find("\r\nProxy-Authorization: Basic " + want + "\r\n") == std::string::npos) {
        {
          std::lock_guard<std::mutex> l(mu_);
          ++refused_;
        }
        if (!SendAll(fd, "HTTP/1.1 407 Proxy Authentication Required\r\n"
                         "Proxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n\r\n"))
          return;
        continue;
      }
      int up = Dial(target);
      if (up < 0) {
        SendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
      }
      {
        std::lock_guard<std::mutex> l(mu_);
        ++tunnels_[target];
        open_.push_back(up);
      }
      if (SendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n")) Relay(fd, up);
      std::lock_guard<std::mutex> l(mu_);
      std::erase(open_, up);
      close(up);
      return;
    }
  }

  int Dial(const std::string& target) {
    auto colon = target.rfind(':');
    if (colon == std::string::npos) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(target.substr(colon + 1))));
    inet_pton(AF_INET, upstream_.c_str(), &a.sin_addr);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  static void Relay(int a, int b) {
    char buf[16384];
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
      if (poll(p, 2, -1) < 0) return;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        if (!SendAll(p[1 - i].fd, std::string(buf, static_cast<size_t>(n)))) return;
      }
    }
  }

  std::string upstream_;
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<int> open_;
  std::map<std::string, int> tunnels_;
  std::string basic_, pac_;
  int refused_ = 0, pacFetches_ = 0;
};

}  // namespace proxytest
