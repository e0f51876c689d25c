#include "telemetry/transport.hpp"

// The calls go through the table below, which the header's type-checking macros would hide.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "utils/shared_library.hpp"

namespace murvelle::telemetry {
namespace {

// libcurl (with its TLS, SSH, LDAP and Kerberos libraries, thirty in all) is opened when the
// first transport is made, so that starts that send nothing, such as the list jobs, do not
// map it. Without it nothing is sent, as when nothing answers.
#define MURVELLE_CURL_FUNCTIONS(X) \
  X(curl_global_init)              \
  X(curl_easy_init)                \
  X(curl_easy_reset)               \
  X(curl_easy_setopt)              \
  X(curl_easy_perform)             \
  X(curl_easy_getinfo)             \
  X(curl_easy_cleanup)             \
  X(curl_slist_append)             \
  X(curl_slist_free_all)

// Opened once per process, by the first transport (before its worker runs).
const auto& curl_api() {
  static const auto loaded = MURVELLE_LIBRARY_LOAD(MURVELLE_CURL_FUNCTIONS, {"libcurl.so.4"}, "libcurl");
  return loaded;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_api().curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_api().curl_slist_free_all(l); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using CurlList = std::unique_ptr<curl_slist, SlistDeleter>;

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

int progress(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

CurlList append(CurlList list, const std::string& line) {
  curl_slist* grown = curl_api().curl_slist_append(list.get(), line.c_str());
  if (!grown) return list;
  (void)list.release();
  return CurlList(grown);
}

}  // namespace

Transport::Transport(const Dsn& dsn, const Proxies& proxies, size_t capacity)
    : url_(dsn.envelope_url()),
      auth_(dsn.auth_header()),
      proxy_(dsn.scheme == "https" ? proxies.https : proxies.http),
      capacity_(capacity) {
  // Global set-up is not thread-safe; the first client is made before other threads run.
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_api().loaded()) curl_api().curl_global_init(CURL_GLOBAL_DEFAULT);
  });
  worker_ = std::thread([this] { run(); });
}

Transport::~Transport() { shutdown(std::chrono::milliseconds(0)); }

bool Transport::enqueue(std::string envelope) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(envelope));
  }
  wake_.notify_one();
  return true;
}

bool Transport::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, timeout, [&] { return (queue_.empty() && !busy_) || stopping_; });
}

void Transport::shutdown(std::chrono::milliseconds timeout) {
  if (!worker_.joinable()) return;
  flush(timeout);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  abort_ = true;
  wake_.notify_all();
  worker_.join();
  idle_.notify_all();
}

long Transport::post(void* curl, const std::string& envelope, std::atomic<bool>* abort) {
  const auto& api = curl_api();
  api.curl_easy_reset(static_cast<CURL*>(curl));
  CurlList headers;
  headers = append(std::move(headers), "X-Sentry-Auth: " + auth_);
  headers = append(std::move(headers), "Content-Type: application/x-sentry-envelope");
  headers = append(std::move(headers), "Expect:");
  CURL* h = static_cast<CURL*>(curl);
  api.curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
  api.curl_easy_setopt(h, CURLOPT_POST, 1L);
  api.curl_easy_setopt(h, CURLOPT_POSTFIELDS, envelope.data());
  api.curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope.size()));
  api.curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  api.curl_easy_setopt(h, CURLOPT_USERAGENT, "murvelle/" MURVELLE_VERSION);
  // Our own proxy choice only; "" keeps libcurl from reading the variables itself.
  api.curl_easy_setopt(h, CURLOPT_PROXY, proxy_.c_str());
  api.curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  api.curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  api.curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 15000L);
  api.curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  api.curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  api.curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress);
  api.curl_easy_setopt(h, CURLOPT_XFERINFODATA, abort);
  if (api.curl_easy_perform(h) != CURLE_OK) return 0;
  long status = 0;
  api.curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

bool Transport::send_now(const std::string& envelope) {
  if (!curl_api().loaded()) return false;
  CurlHandle curl(curl_api().curl_easy_init());
  if (!curl) return false;
  std::atomic<bool> never{false};
  long status = post(curl.get(), envelope, &never);
  return status >= 200 && status < 300;
}

void Transport::run() {
  CurlHandle curl(curl_api().loaded() ? curl_api().curl_easy_init() : nullptr);
  using Clock = std::chrono::steady_clock;
  Clock::time_point paused_until{};
  for (;;) {
    std::string envelope;
    {
      std::unique_lock lock(mutex_);
      busy_ = false;
      if (queue_.empty()) idle_.notify_all();
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      envelope = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
    }
    // The service asked us to wait: what arrives meanwhile is dropped, as it would be there.
    if (!curl || Clock::now() < paused_until) continue;

    if (long status = post(curl.get(), envelope, &abort_); status != 0) {
      CURL* h = curl.get();
      if (status == 429) {
        curl_off_t wait = 0;
        if (curl_api().curl_easy_getinfo(h, CURLINFO_RETRY_AFTER, &wait) != CURLE_OK || wait <= 0) wait = 60;
        paused_until = Clock::now() + std::chrono::seconds(wait);
      }
    }
  }
}

}  // namespace murvelle::telemetry
