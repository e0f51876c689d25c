#pragma once
// Sends envelopes from one owned worker thread. Failures are dropped: reporting must
// never disturb the program.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "telemetry/telemetry.hpp"

namespace murvelle::telemetry {

class Transport {
 public:
  Transport(const Dsn& dsn, const Proxies& proxies, size_t capacity);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // False when the queue is full or the transport is shut down.
  bool enqueue(std::string envelope);
  bool flush(std::chrono::milliseconds timeout);
  // Sends on the calling thread; true when the service accepted the envelope (2xx).
  bool send_now(const std::string& envelope);
  // Flushes for up to `timeout`, then aborts what is in flight and joins the worker.
  void shutdown(std::chrono::milliseconds timeout);

 private:
  void run();
  // Posts one envelope with `curl`; returns the HTTP status, or 0 when nothing answered.
  long post(void* curl, const std::string& envelope, std::atomic<bool>* abort);

  std::string url_;
  std::string auth_;
  std::string proxy_;
  size_t capacity_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::string> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::atomic<bool> abort_{false};
  std::thread worker_;
};

}  // namespace murvelle::telemetry
