/*
 * Lists PulseAudio devices, records from inputs, plays sounds and reads or sets the default
 * output's mute. Requests share one connection whose own thread runs the libpulse callbacks, while
 * the calling thread holds the loop lock and sleeps in a wait that lets the lock go. The usual
 * round trip starts an operation with a pointer to a result on the caller's stack, waits for the
 * callback to fill it and signal, then reads it. Waits have a deadline, and an operation that
 * misses it is cancelled before that stack result disappears. A capture stream keeps its own
 * reference to the connection, so a replaced connection lives on until its last stream is gone.
 */
#include "platform/linux/pulse_audio_devices.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "lib/logging.hpp"
#include "utils/text.hpp"

namespace murvelle::platform {
namespace {

constexpr std::string_view kLogTarget = "murvelle_lib::platform::audio";
// Capture fragments: small, so that readiness, the level meter and the stop are not held
// back by the server's default of about two seconds.
constexpr pa_usec_t kCaptureFragmentUsec = 10'000;
constexpr pa_usec_t kPlaybackLatencyUsec = 50'000;

using Clock = std::chrono::steady_clock;

struct MainloopFree {
  void operator()(pa_threaded_mainloop* m) const { pa_threaded_mainloop_free(m); }
};
struct ContextUnref {
  void operator()(pa_context* c) const { pa_context_unref(c); }
};
struct OperationUnref {
  void operator()(pa_operation* o) const { pa_operation_unref(o); }
};
struct ProplistFree {
  void operator()(pa_proplist* p) const { pa_proplist_free(p); }
};
// Streams are released with the loop lock held: callbacks first, so none runs afterwards.
struct StreamRelease {
  void operator()(pa_stream* s) const {
    pa_stream_set_state_callback(s, nullptr, nullptr);
    pa_stream_set_read_callback(s, nullptr, nullptr);
    pa_stream_set_write_callback(s, nullptr, nullptr);
    // Only a stream that is being set up or is ready can be disconnected; one that has failed or
    // was not yet connected is just released.
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(s))) pa_stream_disconnect(s);
    pa_stream_unref(s);
  }
};
using MainloopPtr = std::unique_ptr<pa_threaded_mainloop, MainloopFree>;
using ContextPtr = std::unique_ptr<pa_context, ContextUnref>;
using OperationPtr = std::unique_ptr<pa_operation, OperationUnref>;
using ProplistPtr = std::unique_ptr<pa_proplist, ProplistFree>;
using StreamPtr = std::unique_ptr<pa_stream, StreamRelease>;

// Runs a body inside a C callback; nothing may unwind into libpulse.
template <class F>
void guarded(const char* where, F&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    logging::error(kLogTarget, "{}: {}", where, e.what());
  } catch (...) {
    logging::error(kLogTarget, "{}: unknown exception", where);
  }
}

// One connection to the server, driven by a thread of its own.
class Connection {
 public:
  // Holds the loop lock for a scope. Callbacks run with the same lock held, so data they share
  // with callers needs no other mutex. It must not be taken on the loop thread, that is, from
  // inside a callback.
  class Lock {
   public:
    explicit Lock(Connection& c) : loop_(c.loop_.get()) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // Builds loop, context and thread in that order, then blocks until the server has accepted or
  // refused the connection. On an early return the lock, declared after the connection, is
  // released first, so the destructor can take it again and stop the thread.
  static Result<std::unique_ptr<Connection>> open(const PulseOptions& options) {
    std::unique_ptr<Connection> c(new Connection(options.timeout));
    c->loop_.reset(pa_threaded_mainloop_new());
    if (!c->loop_) return fail("Failed to create the sound server connection");
    ProplistPtr props(pa_proplist_new());
    pa_proplist_sets(props.get(), PA_PROP_APPLICATION_NAME, options.application_name.c_str());
    c->context_.reset(pa_context_new_with_proplist(pa_threaded_mainloop_get_api(c->loop_.get()),
                                                   options.application_name.c_str(), props.get()));
    if (!c->context_) return fail("Failed to create the sound server connection");
    // Set before the thread starts, so no lock is needed yet and no state change can be missed.
    pa_context_set_state_callback(c->context_.get(), &Connection::on_state, c.get());
    if (pa_threaded_mainloop_start(c->loop_.get()) < 0)
      return fail("Failed to start the sound server thread");
    c->started_ = true;

    Lock lock(*c);
    // A null server name lets libpulse choose the server by its own configuration.
    const char* server = options.server.empty() ? nullptr : options.server.c_str();
    if (pa_context_connect(c->context_.get(), server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return fail("Failed to connect to the sound server: " + c->error_text());
    pa_context* ctx = c->context_.get();
    // Failed and terminated states end the wait as well, so a refusal is reported at once instead
    // of after the full timeout.
    const bool settled = c->wait([ctx] {
      auto state = pa_context_get_state(ctx);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (!settled) return fail("Failed to connect to the sound server: timed out");
    if (pa_context_get_state(ctx) != PA_CONTEXT_READY)
      return fail("Failed to connect to the sound server: " + c->error_text());
    return c;
  }

  // The state callback goes first, so that the disconnect is not taken for a lost connection.
  // Stopping joins the loop thread, which is why the lock has been released by then and why this
  // must not run on that thread. The context uses the loop's API and is therefore released before
  // the loop.
  ~Connection() {
    if (!loop_) return;
    if (context_) {
      Lock lock(*this);
      pa_context_set_state_callback(context_.get(), nullptr, nullptr);
      pa_context_disconnect(context_.get());
    }
    if (started_) pa_threaded_mainloop_stop(loop_.get());
    context_.reset();
    loop_.reset();
  }

  pa_context* context() const { return context_.get(); }
  // Needs the lock. States on the way to ready count as good too, so this tells a broken
  // connection from a usable or pending one, not whether it is ready.
  bool good() const { return PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get())); }
  std::string error_text() const { return pa_strerror(pa_context_errno(context_.get())); }
  std::chrono::milliseconds timeout() const { return timeout_; }

  // Lock held. Called (loop thread, lock held) when the connection breaks after it was made;
  // one call-back per owner, an empty one removes the owner's.
  void set_on_lost(const void* owner, std::function<void()> on_lost) {
    if (on_lost)
      on_lost_[owner] = std::move(on_lost);
    else
      on_lost_.erase(owner);
  }
  void signal() { pa_threaded_mainloop_signal(loop_.get(), 0); }

  // With the lock held: waits until `done` holds, re-checked at every signal, or the
  // deadline passes (false).
  template <class Done>
  bool wait(Done done, Clock::time_point deadline) {
    // Checked before the timer is created, so a condition that already holds succeeds even when
    // the deadline has passed.
    if (done()) return true;
    // Lives on this stack frame. The timer that points to it is freed before the function returns,
    // with the lock held, so it cannot fire into a dead frame.
    struct Alarm {
      Connection* self;
      bool fired = false;
    } alarm{this};
    // A deadline already passed becomes zero. Without the clamp, one missed by 20 ms would give
    // -20000 microseconds, which turns into a huge number in the unsigned cast below.
    const auto left = std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero());
    const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
    pa_time_event* event = pa_context_rttime_new(
        context_.get(), pa_rtclock_now() + static_cast<pa_usec_t>(usec),
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
          auto* a = static_cast<Alarm*>(userdata);
          a->fired = true;
          a->self->signal();
        },
        &alarm);
    if (!event) return false;
    bool ok = true;
    // The condition is tested before the alarm, so a result that arrives together with the
    // deadline still counts. The lock is held from the test to the wait, so no signal can slip in
    // between and be lost.
    while (!done()) {
      if (alarm.fired) {
        ok = false;
        break;
      }
      // Gives up the lock while asleep and has it again on return; anything guarded by the lock
      // may have changed meanwhile. A wake-up may be meant for another waiter, hence the loop.
      pa_threaded_mainloop_wait(loop_.get());
    }
    pa_threaded_mainloop_get_api(loop_.get())->time_free(event);
    return ok;
  }
  template <class Done>
  bool wait(Done done) {
    return wait(std::move(done), Clock::now() + timeout_);
  }

  // With the lock held: waits for an operation to finish. `what` names it in errors.
  Result<void> finish(pa_operation* raw, const char* what, Clock::time_point deadline) {
    // libpulse returns null when it could not even start the operation, for instance on a
    // connection that broke after it was handed out. Otherwise this function owns the reference
    // and releases it.
    if (!raw) return fail(std::string(what) + ": " + error_text());
    OperationPtr op(raw);
    // An operation may stay in the running state when the connection breaks, so the connection is
    // watched as well.
    const bool ended = wait(
        [&] { return pa_operation_get_state(op.get()) != PA_OPERATION_RUNNING || !good(); },
        deadline);
    if (!ended) {
      // After the cancel the callback is not called any more. Callers rely on this, because the
      // result it would write to is on their stack.
      pa_operation_cancel(op.get());
      return fail(std::string(what) + ": timed out");
    }
    // Done only means that the server has answered. Whether it agreed is told to the callback, so
    // callers check their own success flag or rows afterwards.
    if (pa_operation_get_state(op.get()) != PA_OPERATION_DONE) {
      pa_operation_cancel(op.get());
      return fail(std::string(what) + ": " + error_text());
    }
    return {};
  }
  Result<void> finish(pa_operation* raw, const char* what) {
    return finish(raw, what, Clock::now() + timeout_);
  }

 private:
  explicit Connection(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  static void on_state(pa_context* ctx, void* userdata) {
    auto* self = static_cast<Connection*>(userdata);
    guarded("sound server state", [&] {
      const auto state = pa_context_get_state(ctx);
      // Failures before the first ready state are returned by open(); only later ones go to the
      // owners' call-backs.
      if (state == PA_CONTEXT_READY) self->was_ready_ = true;
      if (PA_CONTEXT_IS_GOOD(state) || !self->was_ready_) return;
      const auto lost = self->on_lost_;  // a call-back may remove itself
      for (const auto& [owner, call] : lost) call();
    });
    // Outside the guarded body, so waiting threads wake up and see the new state even if a
    // call-back threw.
    self->signal();
  }

  std::chrono::milliseconds timeout_;
  MainloopPtr loop_;
  ContextPtr context_;
  bool started_ = false;
  bool was_ready_ = false;
  std::map<const void*, std::function<void()>> on_lost_;
};

// Gives the encoding closest to the device's own format. Byte order is dropped because capture is
// requested in native order, and 24 bits stored in a 32-bit word are reported as I32, which keeps
// all of them.
SampleEncoding encoding_of(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_U8: return SampleEncoding::U8;
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE: return SampleEncoding::I24;
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE: return SampleEncoding::I32;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE: return SampleEncoding::F32;
    default: return SampleEncoding::I16;  // S16 and the 8-bit companded forms
  }
}

// What the server is asked for; it converts from the device's own format. It has no signed
// 8-bit format, so I8 is captured as U8 and flipped here.
std::optional<pa_sample_format_t> server_format(SampleEncoding encoding) {
  // The NE formats are in this machine's byte order, so samples need no swapping. An encoding
  // without a counterpart gives an empty result, which build_input_stream turns into an error.
  switch (encoding) {
    case SampleEncoding::I8:
    case SampleEncoding::U8: return PA_SAMPLE_U8;
    case SampleEncoding::I16: return PA_SAMPLE_S16NE;
    case SampleEncoding::I24: return PA_SAMPLE_S24NE;
    case SampleEncoding::I32: return PA_SAMPLE_S32NE;
    case SampleEncoding::F32: return PA_SAMPLE_FLOAT32NE;
    default: return std::nullopt;
  }
}

// A copy of what is needed from a libpulse info structure, whose pointers are valid only during
// the callback that delivers it.
struct DeviceRow {
  std::string id;
  std::string description;
  pa_sample_spec spec{};
  bool monitor = false;
  bool unplugged = false;
  pa_usec_t latency = 0;  // what the device buffers by itself (outputs)
};

template <class Info>
DeviceRow row_of(const Info& info) {
  DeviceRow row;
  row.id = info.name ? info.name : "";
  row.description = utils::repair_utf8(info.description ? info.description : "");
  row.spec = info.sample_spec;
  // Only a port that is known to be unavailable counts. A device without ports, or one whose port
  // state is unknown, stays in the list.
  row.unplugged = info.active_port && info.active_port->available == PA_PORT_AVAILABLE_NO;
  // The field exists only in the source structure, so the choice must be made at compile time. For
  // sources the latency stays 0; for sinks the larger of the measured and the configured value is
  // kept, as play_sound uses it to extend a deadline.
  if constexpr (std::is_same_v<Info, pa_source_info>)
    row.monitor = info.monitor_of_sink != PA_INVALID_INDEX;
  else
    row.latency = std::max(info.latency, info.configured_latency);
  return row;
}

// Sits on the stack of the method that starts the query and is filled on the loop thread. It must
// outlive the operation, which finish() ensures by waiting for it or cancelling it.
struct RowCollector {
  Connection* connection;
  std::vector<DeviceRow> rows;
  bool failed = false;
};

// Called once per device with eol 0, then once more with a positive eol at the end of the list or
// a negative one on failure. The template lets sources and sinks share it.
template <class Info>
void collect_row(pa_context*, const Info* info, int eol, void* userdata) {
  auto* c = static_cast<RowCollector*>(userdata);
  guarded("device listing", [&] {
    if (eol < 0) c->failed = true;
    if (eol == 0 && info) c->rows.push_back(row_of(*info));
  });
  c->connection->signal();
}

// A device as it was when it was queried. The row is not refreshed, so a later change of format or
// port shows only in a newly fetched endpoint.
class PulseEndpoint final : public AudioEndpoint {
 public:
  PulseEndpoint(AudioDirection direction, DeviceRow row)
      : direction_(direction), row_(std::move(row)) {}

  AudioDirection direction() const override { return direction_; }
  const std::string& id() const override { return row_.id; }
  Result<std::string> name() const override { return row_.description; }
  std::chrono::microseconds latency() const { return std::chrono::microseconds(row_.latency); }

  Result<InputConfig> default_input_config() const override {
    if (direction_ != AudioDirection::Input) return fail("'" + row_.id + "' is not an input device");
    return InputConfig{row_.spec.channels, row_.spec.rate, std::nullopt,
                       encoding_of(row_.spec.format)};
  }

  Result<std::vector<InputConfigRange>> supported_input_configs() const override {
    if (direction_ != AudioDirection::Input) return fail("'" + row_.id + "' is not an input device");
    // The server converts rate and format, so every rate it supports is accepted.
    std::vector<InputConfigRange> ranges;
    // Each encoding listed here has a counterpart in server_format, so a choice from these ranges
    // is not turned down for its encoding. The channel count is the device's own.
    for (auto encoding : {SampleEncoding::F32, SampleEncoding::I16, SampleEncoding::I32,
                          SampleEncoding::I24, SampleEncoding::U8, SampleEncoding::I8})
      ranges.push_back({row_.spec.channels, 1, PA_RATE_MAX, std::nullopt, encoding});
    return ranges;
  }

 private:
  AudioDirection direction_;
  DeviceRow row_;
};

// One recording. connect() opens it paused, play() lets the data flow, and the destructor ends it.
// Its callbacks run on the loop thread with a bare pointer to this object, so the object must not
// move and must not be destroyed from inside its own data or error callback.
class PulseInputStream final : public InputStream {
 public:
  PulseInputStream(std::shared_ptr<Connection> connection, SampleEncoding encoding,
                   uint16_t channels, CaptureCallback on_data, StreamErrorCallback on_error)
      : connection_(std::move(connection)),
        encoding_(encoding),
        channels_(channels),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)) {}

  ~PulseInputStream() override {
    {
      // Under the lock no callback is running, and once the stream and the loss call-back are gone
      // none can reach this object again.
      Connection::Lock lock(*connection_);
      connection_->set_on_lost(this, nullptr);
      stream_.reset();
    }
    // Done after the lock is released, because the connection's destructor takes the lock itself
    // and then waits for the loop thread to end.
    connection_.reset();  // the last owner of a lost connection joins its thread
  }

  Result<void> connect(const std::string& device_id, const pa_sample_spec& spec) {
    Connection::Lock lock(*connection_);
    pa_channel_map map;
    // The extended form fills in auxiliary positions when there is no standard layout for the
    // channel count, so unusual counts still get a valid map.
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    stream_.reset(pa_stream_new(connection_->context(), "Microphone", &spec, &map));
    if (!stream_) return fail("Failed to create the capture stream: " + connection_->error_text());
    // Both callbacks are in place before the connect request, so the wait below is woken by the
    // first state change.
    pa_stream_set_state_callback(stream_.get(), &PulseInputStream::on_state, this);
    pa_stream_set_read_callback(stream_.get(), &PulseInputStream::on_read, this);
    connection_->set_on_lost(this, [this] { report_error("connection to the sound server lost"); });

    pa_buffer_attr attr;
    // All bits set means "let the server decide" for a field; only the fragment size is then
    // chosen. At 48000 Hz, mono, 32-bit float, 10 ms are 480 frames or 1920 bytes.
    std::memset(&attr, 0xff, sizeof attr);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kCaptureFragmentUsec, &spec));
    // Starting corked holds data back until play(). Adjusting the latency makes the fragment size
    // count for the device too, and forbidding moves keeps the server from switching the recording
    // to another device.
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_START_CORKED);
    if (pa_stream_connect_record(stream_.get(), device_id.c_str(), &attr, flags) < 0)
      return fail("Failed to open '" + device_id + "': " + connection_->error_text());
    pa_stream* s = stream_.get();
    const bool settled = connection_->wait([s] {
      auto state = pa_stream_get_state(s);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (!settled) return fail("Failed to open '" + device_id + "': timed out");
    if (pa_stream_get_state(s) != PA_STREAM_READY)
      return fail("Failed to open '" + device_id + "': " + connection_->error_text());
    // From here on on_state reports a stream failure through the error callback; before, the
    // failure is this method's return value.
    ready_ = true;
    return {};
  }

  Result<void> play() override {
    Connection::Lock lock(*connection_);
    if (!stream_ || pa_stream_get_state(stream_.get()) != PA_STREAM_READY)
      return fail("the capture stream is not running");
    // The operation can finish and still have been refused, so the callback's flag is kept apart
    // from the operation's state.
    struct Outcome {
      Connection* connection;
      bool success = false;
    } outcome{connection_.get()};
    auto* op = pa_stream_cork(
        stream_.get(), 0,
        [](pa_stream*, int success, void* userdata) {
          auto* o = static_cast<Outcome*>(userdata);
          o->success = success != 0;
          o->connection->signal();
        },
        &outcome);
    if (auto done = connection_->finish(op, "Failed to start capture"); !done) return done;
    if (!outcome.success) return fail("Failed to start capture: " + connection_->error_text());
    return {};
  }

 private:
  static void on_state(pa_stream* s, void* userdata) {
    auto* self = static_cast<PulseInputStream*>(userdata);
    guarded("capture stream state", [&] {
      if (self->ready_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(s)))
        self->report_error("capture stream failed: " + self->connection_->error_text());
    });
    self->connection_->signal();
  }

  static void on_read(pa_stream* s, size_t, void* userdata) {
    auto* self = static_cast<PulseInputStream*>(userdata);
    guarded("capture callback", [&] { self->drain(s); });
  }

  // Takes everything that is ready, since one read callback may stand for several fragments. A
  // zero size means an empty buffer, with nothing to drop. A hole has a size but no data and must
  // be dropped like a normal fragment, or the loop would meet it again.
  void drain(pa_stream* s) {
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      deliver(data, bytes);
      pa_stream_drop(s);
    }
  }

  // Passes the server's memory on directly where it can, and copies only to fix alignment or to
  // change the samples. The view handed out is valid during the callback only: the fragment is
  // dropped right after it and scratch_ is overwritten by a later delivery.
  void deliver(const void* data, size_t bytes) {
    const size_t sample = encoding_bytes(encoding_);
    // A consumer may read the bytes as whole samples, so the address must suit the sample size, up
    // to 8 bytes. I24 is left out of this check.
    const bool aligned = reinterpret_cast<uintptr_t>(data) % std::min<size_t>(sample, 8) == 0 ||
                         encoding_ == SampleEncoding::I24;
    const std::byte* view = static_cast<const std::byte*>(data);
    if (!data) {
      // A hole in the stream: hand on silence of the same length.
      scratch_.assign(bytes, encoding_ == SampleEncoding::U8 ? std::byte{0x80} : std::byte{0});
      view = scratch_.data();
    } else if (!aligned || encoding_ == SampleEncoding::I8) {
      scratch_.assign(view, view + bytes);
      view = scratch_.data();
    }
    // Flipping the top bit turns unsigned into signed: 0x80, the midpoint, becomes 0, 0xff becomes
    // 127 and 0x00 becomes -128. A hole is skipped because it was already filled with signed
    // zeros.
    if (encoding_ == SampleEncoding::I8 && data)
      for (auto& b : scratch_) b ^= std::byte{0x80};
    CaptureBuffer buffer{{view, bytes}, encoding_, channels_};
    try {
      on_data_(buffer);
    } catch (const std::exception& e) {
      // Only the first failure is logged, as a callback that keeps throwing would otherwise write
      // a line for each fragment. Capture itself goes on.
      if (!callback_failed_) logging::error(kLogTarget, "capture callback failed: {}", e.what());
      callback_failed_ = true;
    } catch (...) {
      if (!callback_failed_) logging::error(kLogTarget, "capture callback failed");
      callback_failed_ = true;
    }
  }

  void report_error(const std::string& message) {
    // A lost connection can arrive twice, as a failed stream state and through the connection's
    // loss call-back; only the first report is passed on. Both come on the loop thread, so the
    // flag needs no lock of its own.
    if (error_sent_) return;
    error_sent_ = true;
    guarded("stream error callback", [&] { on_error_(message); });
  }

  std::shared_ptr<Connection> connection_;
  StreamPtr stream_;
  SampleEncoding encoding_;
  uint16_t channels_;
  CaptureCallback on_data_;
  StreamErrorCallback on_error_;
  std::vector<std::byte> scratch_;
  bool ready_ = false;
  bool error_sent_ = false;
  bool callback_failed_ = false;
};

// Each request fetches the shared connection, locks it and waits for the answer, so calls block
// and may come from several threads, but not from a libpulse callback, where taking the lock is
// not allowed.
class PulseAudioDevices final : public AudioDevices {
 public:
  explicit PulseAudioDevices(PulseOptions options) : options_(std::move(options)) {}

  Result<std::vector<DeviceHandle>> devices(AudioDirection direction) override {
    auto connection = shared_connection();
    if (!connection) return fail(connection.error());
    auto& c = **connection;
    Connection::Lock lock(c);
    RowCollector collector{&c, {}, false};
    pa_operation* op =
        direction == AudioDirection::Input
            ? pa_context_get_source_info_list(c.context(), collect_row<pa_source_info>, &collector)
            : pa_context_get_sink_info_list(c.context(), collect_row<pa_sink_info>, &collector);
    if (auto done = c.finish(op, "Failed to list devices"); !done) return fail(done.error());
    // The operation itself can end normally although the server refused the listing, so the
    // collector's flag is checked separately. Without it, a refusal would look like a partial or
    // empty list.
    if (collector.failed) return fail("Failed to list devices: " + c.error_text());
    std::vector<DeviceHandle> out;
    for (auto& row : collector.rows) {
      // Monitors deliver what an output plays and unplugged devices have nothing attached; neither
      // is offered for choice. device_by_id does not filter, so a known id still finds them.
      if (row.monitor || row.unplugged) continue;
      out.push_back(std::make_shared<PulseEndpoint>(direction, std::move(row)));
    }
    return out;
  }

  DeviceHandle default_device(AudioDirection direction) override {
    auto connection = shared_connection();
    if (!connection) return nullptr;
    auto& c = **connection;
    Connection::Lock lock(c);
    // The server resolves the default itself: one round trip, not two, on every on-demand
    // press that uses the system's microphone.
    auto row = find_row(c, direction, direction == AudioDirection::Input ? "@DEFAULT_SOURCE@" : "@DEFAULT_SINK@");
    // A monitor is what the speakers play, not a microphone.
    if (!row || row->id.empty() || row->monitor || row->unplugged) return nullptr;
    return std::make_shared<PulseEndpoint>(direction, std::move(*row));
  }

  Result<DeviceHandle> device_by_id(AudioDirection direction, std::string_view id) override {
    auto connection = shared_connection();
    if (!connection) return fail(connection.error());
    auto& c = **connection;
    Connection::Lock lock(c);
    auto row = find_row(c, direction, std::string(id));
    if (!row) return fail(row.error());
    return std::make_shared<PulseEndpoint>(direction, std::move(*row));
  }

  Result<std::unique_ptr<InputStream>> build_input_stream(
      const DeviceHandle& device, const StreamSettings& settings, SampleEncoding encoding,
      CaptureCallback on_data, StreamErrorCallback on_error) override {
    if (!device) return fail("No input device found");
    if (device->direction() != AudioDirection::Input)
      return fail("'" + device->id() + "' is not an input device");
    auto format = server_format(encoding);
    if (!format)
      return fail("sample format " + std::string(encoding_name(encoding)) +
                  " is not supported by the sound server");
    // The cast keeps only the low 8 bits, so 257 channels would become a valid-looking 1. The
    // check below therefore compares the count as it was before the cast.
    pa_sample_spec spec{*format, settings.sample_rate, static_cast<uint8_t>(settings.channels)};
    if (settings.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec))
      return fail("invalid stream settings: " + std::to_string(settings.channels) +
                  " channels at " + std::to_string(settings.sample_rate) + " Hz");
    auto connection = shared_connection();
    if (!connection) return fail(connection.error());
    // The stream takes over this reference, which keeps the connection alive even after
    // shared_connection() has replaced it.
    auto stream = std::make_unique<PulseInputStream>(std::move(*connection), encoding,
                                                     settings.channels, std::move(on_data),
                                                     std::move(on_error));
    // On failure the half-open stream is destroyed on return, which also withdraws its loss
    // call-back from the shared connection.
    auto connected = stream->connect(device->id(), spec);
    if (!connected) return fail(connected.error());
    return std::unique_ptr<InputStream>(std::move(stream));
  }

  // Blocks until the sound has been played to its end, has failed or has run out of time. The loop
  // lock is given up during the waits, so captures on the same connection keep delivering.
  Result<void> play_sound(const DeviceHandle& device, const PcmSound& sound) override {
    if (!device) return fail("No output device available");
    if (device->direction() != AudioDirection::Output)
      return fail("'" + device->id() + "' is not an output device");
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, sound.sample_rate,
                        static_cast<uint8_t>(sound.channels)};
    if (sound.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec))
      return fail("unsupported sound format: " + std::to_string(sound.channels) +
                  " channels at " + std::to_string(sound.sample_rate) + " Hz");
    auto connection = shared_connection();
    if (!connection) return fail(connection.error());
    auto& c = **connection;
    Connection::Lock lock(c);

    pa_channel_map map;
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    ProplistPtr props(pa_proplist_new());
    pa_proplist_sets(props.get(), PA_PROP_MEDIA_ROLE, "event");
    // Declared after the lock and so destroyed before it, which gives the release the held lock it
    // needs on every way out.
    StreamPtr stream(pa_stream_new_with_proplist(c.context(), "Feedback sound", &spec, &map,
                                                 props.get()));
    if (!stream) return fail("Failed to create the playback stream: " + c.error_text());
    auto wake = [](pa_stream*, void* userdata) { static_cast<Connection*>(userdata)->signal(); };
    pa_stream_set_state_callback(stream.get(), wake, &c);
    // Signals when the server asks for more data; this ends the wait for free space in the write
    // loop.
    pa_stream_set_write_callback(
        stream.get(),
        [](pa_stream*, size_t, void* userdata) { static_cast<Connection*>(userdata)->signal(); },
        &c);
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    // The target buffer is 50 ms: at 48000 Hz, stereo, 32-bit float, that is 2400 frames of 8
    // bytes, or 19200 bytes. A sound longer than the buffer is written in pieces.
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(kPlaybackLatencyUsec, &spec));
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_playback(stream.get(), device->id().c_str(), &attr, flags, nullptr,
                                   nullptr) < 0)
      return fail("Failed to open '" + device->id() + "': " + c.error_text());
    pa_stream* s = stream.get();
    auto stream_state = [s] { return pa_stream_get_state(s); };
    if (!c.wait([&] { return stream_state() == PA_STREAM_READY || !PA_STREAM_IS_GOOD(stream_state()); }))
      return fail("Failed to open '" + device->id() + "': timed out");
    if (stream_state() != PA_STREAM_READY)
      return fail("Failed to open '" + device->id() + "': " + c.error_text());

    // The whole sound must be out by its own length and the device's buffering, plus the
    // usual bound.
    auto* endpoint = dynamic_cast<const PulseEndpoint*>(device.get());
    // One deadline covers writing and draining together. A sound of 2 s with a timeout of 5 s and
    // a device latency of 200 ms gets 7.2 s. An endpoint of another class adds no latency.
    const auto deadline = Clock::now() + sound.duration() + c.timeout() +
                          (endpoint ? endpoint->latency() : std::chrono::microseconds(0));
    const auto* bytes = reinterpret_cast<const uint8_t*>(sound.samples.data());
    const size_t total = sound.frames() * sound.channels * sizeof(float);
    size_t offset = 0;
    // Writes as much as fits and sleeps while nothing does. With 384000 bytes to play and 19200
    // writable, the first round moves the offset to 19200 and the rest follows as space frees up.
    while (offset < total) {
      if (stream_state() != PA_STREAM_READY) return fail("playback failed: " + c.error_text());
      const size_t writable = pa_stream_writable_size(s);
      // The error value is the largest size_t, so it has to be caught before the minimum below
      // would take it for unlimited space.
      if (writable == static_cast<size_t>(-1)) return fail("playback failed: " + c.error_text());
      if (writable == 0) {
        // A failed stream ends the wait as well; the checks at the top of the loop then report it.
        if (!c.wait([&] { return pa_stream_writable_size(s) != 0 || stream_state() != PA_STREAM_READY; },
                    deadline))
          return fail("playback timed out");
        continue;
      }
      const size_t n = std::min(writable, total - offset);
      if (pa_stream_write(s, bytes + offset, n, nullptr, 0, PA_SEEK_RELATIVE) < 0)
        return fail("playback failed: " + c.error_text());
      offset += n;
    }
    struct Outcome {
      Connection* connection;
      bool success = false;
    } outcome{&c};
    // Writing ends when the last bytes are buffered, not when they are heard. Releasing the stream
    // without this drain would cut off the end of the sound.
    auto* op = pa_stream_drain(
        s,
        [](pa_stream*, int success, void* userdata) {
          auto* o = static_cast<Outcome*>(userdata);
          o->success = success != 0;
          o->connection->signal();
        },
        &outcome);
    if (!op) return fail("playback failed: " + c.error_text());
    OperationPtr drain(op);
    // Not left to finish(), which watches only the connection: here the stream alone can fail, for
    // example when its device is removed, while the connection stays good.
    const bool ended = c.wait(
        [&] {
          return pa_operation_get_state(op) != PA_OPERATION_RUNNING ||
                 stream_state() != PA_STREAM_READY;
        },
        deadline);
    if (!ended) {
      pa_operation_cancel(op);
      return fail("playback timed out");
    }
    if (pa_operation_get_state(op) != PA_OPERATION_DONE || !outcome.success) {
      pa_operation_cancel(op);
      return fail("playback failed: " + c.error_text());
    }
    return {};
  }

  Result<bool> default_output_muted() override {
    auto connection = shared_connection();
    if (!connection) return fail(connection.error());
    auto& c = **connection;
    Connection::Lock lock(c);
    // The empty optional stands for "no answer", so a missing sink is an error and is not mistaken
    // for an output that is not muted.
    struct Mute {
      Connection* connection;
      std::optional<bool> muted;
    } mute{&c, std::nullopt};
    // The special name is resolved by the server at the time of the call, so this follows a change
    // of the default output without any state here.
    auto* op = pa_context_get_sink_info_by_name(
        c.context(), "@DEFAULT_SINK@",
        [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
          auto* m = static_cast<Mute*>(userdata);
          if (eol == 0 && info) m->muted = info->mute != 0;
          m->connection->signal();
        },
        &mute);
    if (auto done = c.finish(op, "Failed to read the output mute"); !done) return fail(done.error());
    if (!mute.muted) return fail("Failed to read the output mute: " + c.error_text());
    return *mute.muted;
  }

  Result<void> set_default_output_mute(bool muted) override {
    auto connection = shared_connection();
    if (!connection) return fail(connection.error());
    auto& c = **connection;
    Connection::Lock lock(c);
    struct Outcome {
      Connection* connection;
      bool success = false;
    } outcome{&c};
    // Changes the mute of the sink itself, not of one stream, so it affects other programs playing
    // there too. An operation that finished but was refused is caught by the success flag below.
    auto* op = pa_context_set_sink_mute_by_name(
        c.context(), "@DEFAULT_SINK@", muted ? 1 : 0,
        [](pa_context*, int success, void* userdata) {
          auto* o = static_cast<Outcome*>(userdata);
          o->success = success != 0;
          o->connection->signal();
        },
        &outcome);
    if (auto done = c.finish(op, "Failed to set the output mute"); !done) return done;
    if (!outcome.success) return fail("Failed to set the output mute: " + c.error_text());
    return {};
  }

  PermissionAccess microphone_consent(ConsentSwitch) override { return PermissionAccess::Unknown; }

  Result<void> open_microphone_privacy_settings() override {
    return fail("there are no microphone privacy settings on this platform");
  }

 private:
  // The device queries, the mute, the feedback sounds and the capture streams share one
  // connection, made at the first of them and made again once it is lost: a press then only
  // creates its stream, without the tens of milliseconds (seconds on a busy server) that a
  // new connection takes. The capture call-backs only hand their buffers on, so they hold
  // up no sound.
  Result<std::shared_ptr<Connection>> shared_connection() {
    // Held while a new connection is opened, so threads that arrive together share one instead of
    // each making their own; they may wait as long as the connection attempt takes.
    std::lock_guard guard(shared_mutex_);
    if (shared_) {
      // The state may only be read under the loop lock. The lock's scope ends before the reset
      // below, which may destroy the connection and has to join its thread without the lock.
      Connection::Lock lock(*shared_);
      if (shared_->good()) return shared_;
    }
    // Drops only this object's reference. Streams still holding the lost connection keep it alive
    // until they are destroyed.
    shared_.reset();
    auto opened = Connection::open(options_);
    if (!opened) return fail(opened.error());
    shared_ = std::move(*opened);
    return shared_;
  }

  // Lock held.
  Result<DeviceRow> find_row(Connection& c, AudioDirection direction, const std::string& id) {
    // Shared by default_device and device_by_id; the id may be a real device name or one of the
    // server's special default names.
    RowCollector collector{&c, {}, false};
    pa_operation* op =
        direction == AudioDirection::Input
            ? pa_context_get_source_info_by_name(c.context(), id.c_str(),
                                                 collect_row<pa_source_info>, &collector)
            : pa_context_get_sink_info_by_name(c.context(), id.c_str(),
                                               collect_row<pa_sink_info>, &collector);
    if (auto done = c.finish(op, "Failed to find the device"); !done) return fail(done.error());
    // An unknown name gives a finished operation without a row, so it is recognised by the empty
    // list.
    if (collector.rows.empty()) return fail("No such device: " + id);
    return std::move(collector.rows.front());
  }

  PulseOptions options_;
  std::mutex shared_mutex_;
  // Guarded by shared_mutex_; empty until the first request and after a failed attempt to connect.
  std::shared_ptr<Connection> shared_;
};

}  // namespace

// Does not contact the server yet; a server that cannot be reached shows up as an error of the
// first request, and later requests try again.
std::shared_ptr<AudioDevices> make_pulse_audio_devices(PulseOptions options) {
  return std::make_shared<PulseAudioDevices>(std::move(options));
}

}  // namespace murvelle::platform
