#pragma once
// A one-thread HTTP server on 127.0.0.1 that records what is posted to it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace murvelle::telemetry::testing {

struct Request {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();
  uint16_t port() const { return port_; }
  std::string dsn(const std::string& key = "pubkey", const std::string& project = "42") const;
  // Waits (bounded) until `count` requests have arrived; returns all received so far.
  std::vector<Request> wait_for(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::vector<Request> received();
  // Connections accepted so far, plus one waiting to be accepted: once every client that
  // could connect is gone, 0 means that nothing was ever sent.
  size_t connections();

 private:
  void run();
  int listener_ = -1;
  uint16_t port_ = 0;
  bool stop_ = false;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Request> requests_;
  size_t connections_ = 0;
  std::thread thread_;
};

struct EnvelopeItem {
  nlohmann::json header;
  nlohmann::json payload;
  size_t payload_bytes = 0;
};
struct Envelope {
  nlohmann::json header;
  std::vector<EnvelopeItem> items;
};
Envelope parse_envelope(const std::string& body);
// The items of one type across all requests.
std::vector<EnvelopeItem> items_of(const std::vector<Request>& requests, const std::string& type);

}  // namespace murvelle::telemetry::testing
