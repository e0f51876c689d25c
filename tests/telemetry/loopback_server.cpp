#include "telemetry/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace murvelle::telemetry::testing {

LoopbackServer::LoopbackServer() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("cannot listen on loopback");
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { run(); });
}

LoopbackServer::~LoopbackServer() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  thread_.join();
  close(listener_);
}

std::string LoopbackServer::dsn(const std::string& key, const std::string& project) const {
  return "http://" + key + "@127.0.0.1:" + std::to_string(port_) + "/" + project;
}

std::vector<Request> LoopbackServer::wait_for(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  arrived_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
  return requests_;
}

std::vector<Request> LoopbackServer::received() {
  std::lock_guard lock(mutex_);
  return requests_;
}

size_t LoopbackServer::connections() {
  // The server thread accepts under the lock, so a connection is either counted or pending.
  std::lock_guard lock(mutex_);
  pollfd p{listener_, POLLIN, 0};
  return connections_ + (poll(&p, 1, 0) > 0 ? 1 : 0);
}

namespace {

bool read_request(int fd, Request& out) {
  std::string data;
  char buf[8192];
  size_t header_end = std::string::npos, body_len = 0;
  for (;;) {
    if (header_end != std::string::npos && data.size() >= header_end + 4 + body_len) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return false;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
    if (header_end == std::string::npos && (header_end = data.find("\r\n\r\n")) != std::string::npos) {
      size_t pos = data.find("\r\n");
      std::string start = data.substr(0, pos);
      out.method = start.substr(0, start.find(' '));
      out.path = start.substr(start.find(' ') + 1);
      out.path = out.path.substr(0, out.path.find(' '));
      while (pos < header_end) {
        size_t next = data.find("\r\n", pos + 2);
        std::string line = data.substr(pos + 2, next - pos - 2);
        pos = next;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        out.headers[name] = value;
      }
      if (auto it = out.headers.find("content-length"); it != out.headers.end())
        body_len = std::stoul(it->second);
    }
  }
  out.body = data.substr(header_end + 4, body_len);
  return true;
}

}  // namespace

void LoopbackServer::run() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
    }
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int fd;
    {
      std::lock_guard lock(mutex_);
      fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) ++connections_;
    }
    if (fd < 0) continue;
    Request request;
    if (read_request(fd, request)) {
      static const char kReply[] =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
          "Connection: close\r\n\r\n{}";
      (void)!write(fd, kReply, sizeof kReply - 1);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
      }
      arrived_.notify_all();
    }
    close(fd);
  }
}

Envelope parse_envelope(const std::string& body) {
  Envelope env;
  size_t pos = body.find('\n');
  env.header = nlohmann::json::parse(body.substr(0, pos));
  while (pos != std::string::npos && pos + 1 < body.size()) {
    size_t line_end = body.find('\n', pos + 1);
    EnvelopeItem item;
    item.header = nlohmann::json::parse(body.substr(pos + 1, line_end - pos - 1));
    item.payload_bytes = item.header.value("length", size_t{0});
    item.payload = nlohmann::json::parse(body.substr(line_end + 1, item.payload_bytes));
    env.items.push_back(std::move(item));
    pos = line_end + 1 + item.payload_bytes;
    if (pos >= body.size() || body[pos] != '\n') break;
  }
  return env;
}

std::vector<EnvelopeItem> items_of(const std::vector<Request>& requests, const std::string& type) {
  std::vector<EnvelopeItem> out;
  for (const auto& r : requests)
    for (auto& item : parse_envelope(r.body).items)
      if (item.header.value("type", "") == type) out.push_back(std::move(item));
  return out;
}

}  // namespace murvelle::telemetry::testing
