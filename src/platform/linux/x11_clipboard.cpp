// The CLIPBOARD selection on its own connection and thread. Other threads hand closures to
// that thread and wait for them; the thread serves requests for whatever we own while it
// waits for other owners' answers, so reading from ourselves or from a slow owner never
// stalls serving.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/linux/x11_clients.hpp"
#include <tuple>

#include "platform/linux/x11_input.hpp"

namespace murvelle::platform {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Also the most that a single write in send() or continue_transfer() carries.
constexpr size_t kChunk = 256 * 1024;  // above this we hand data out incrementally
// Properties of conversions given up on, kept out of use until their late answers have come;
// past this many the oldest is taken again (its answer, if it ever comes, bears an older time).
constexpr size_t kMaxAbandoned = 8;

// Xlib's error handler is process-wide: ours swallows errors of our own connections (a
// requestor window that went away) and passes every other display's to the previous one.
std::mutex g_displays_mutex;
// Xlib calls the handler on whichever thread is reading the connection, so the set is shared
// between threads and guarded by the mutex.
std::set<Display*> g_displays;
XErrorHandler g_previous_handler = nullptr;

int on_x_error(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(g_displays_mutex);
    // Returning lets the program go on; Xlib's default handler would end the process.
    if (g_displays.count(display)) return 0;
  }
  // Called after the mutex is released, since the previous handler may do anything, including Xlib
  // work.
  return g_previous_handler ? g_previous_handler(display, event) : 0;
}

// The handler is installed once per process, with the first connection; later connections just
// join the set.
void adopt_display(Display* display) {
  static std::once_flag once;
  std::call_once(once, [] { g_previous_handler = XSetErrorHandler(on_x_error); });
  std::lock_guard lock(g_displays_mutex);
  g_displays.insert(display);
}

void forget_display(Display* display) {
  std::lock_guard lock(g_displays_mutex);
  g_displays.erase(display);
}

bool is_text_target(const std::string& name) {
  return name == "UTF8_STRING" || name == "STRING" || name == "TEXT" || name == "text/plain" ||
         name == "text/plain;charset=utf-8" || name == "COMPOUND_TEXT";
}

// Latin-1 for STRING; characters outside it become '?'.
std::string utf8_to_latin1(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = c;
    size_t len = 1;
    if (c >= 0xF0) cp = c & 0x07, len = 4;
    else if (c >= 0xE0) cp = c & 0x0F, len = 3;
    else if (c >= 0xC0) cp = c & 0x1F, len = 2;
    // Each following byte adds six bits, and a sequence cut off by the end of the string is
    // decoded from what is there. C3 A9 gives 3 and then 3 * 64 + 41 = 233, which fits and is
    // kept; E2 82 AC gives 8364, which becomes '?'.
    for (size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    i += len;
    out.push_back(cp < 256 ? static_cast<char>(cp) : '?');
  }
  return out;
}

// Both may be filled: publish() puts its text in live and its extra formats in targets.
struct Served {
  ClipboardSnapshot targets;                 // served as they are
  std::optional<ClipboardPublication> live;  // text rendered per request
};

// An outgoing incremental transfer.
struct Outgoing {
  Window requestor;
  Atom property;
  Atom type;
  std::vector<uint8_t> data;
  size_t offset = 0;
  // Moved on with each chunk, so it limits the wait for the requestor and not the whole transfer.
  Clock::time_point deadline;
};

class X11Clipboard final : public Clipboard {
 public:
  // Uses the connection on the calling thread until the worker starts at the end. From then on the
  // connection belongs to the worker, until the destructor has joined it.
  X11Clipboard(Display* display, std::chrono::milliseconds limit) : d_(display), limit_(limit) {
    // Comes first so that errors from the requests below are already recognised as ours.
    adopt_display(d_);
    int screen = DefaultScreen(d_);
    win_ = XCreateSimpleWindow(d_, RootWindow(d_, screen), -10, -10, 1, 1, 0, 0, 0);
    // server_time() and incremental reads wait for PropertyNotify on this window.
    XSelectInput(d_, win_, PropertyChangeMask);
    clipboard_ = atom("CLIPBOARD");
    targets_ = atom("TARGETS");
    incr_ = atom("INCR");
    utf8_ = atom("UTF8_STRING");
    timestamp_ = atom("TIMESTAMP");
    multiple_ = atom("MULTIPLE");
    stamp_prop_ = atom("MURVELLE_TIMESTAMP");
    int error_base = 0;
    // changes_ grows through XFixes events alone; without the extension change_count() stays at 0.
    has_xfixes_ = XFixesQueryExtension(d_, &fixes_event_base_, &error_base);
    if (has_xfixes_)
      XFixesSelectSelectionInput(d_, RootWindow(d_, screen), clipboard_,
                                 XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
    XFlush(d_);
    int fds[2];
    // Non-blocking at both ends: loop() reads until nothing is left, and wake() must not hang on a
    // full pipe.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) wake_read_ = fds[0], wake_write_ = fds[1];
    thread_ = std::thread([this] { loop(); });
  }

  ~X11Clipboard() override {
    {
      std::lock_guard lock(mutex_);
      // The worker still runs what is already queued before it returns, so callers waiting in
      // call() get their results; later calls are refused.
      stopping_ = true;
    }
    wake();
    thread_.join();
    XDestroyWindow(d_, win_);
    XCloseDisplay(d_);
    // Comes after XCloseDisplay, which can still report errors of earlier requests.
    forget_display(d_);
    ::close(wake_read_);
    ::close(wake_write_);
  }

  Result<std::string> read_text() override {
    return call<std::string>([this]() -> Result<std::string> {
      if (owned()) {
        // Our own reads do not go through lookup(), so on_text_read is not called for them.
        if (served_.live) return served_.live->text;
        for (const auto& t : served_.targets)
          if (t.name == "UTF8_STRING") return std::string(t.bytes.begin(), t.bytes.end());
        return fail("the clipboard holds no text");
      }
      auto bytes = convert(utf8_);
      if (!bytes) bytes = convert(XA_STRING);
      if (!bytes) return fail(bytes.error());
      return std::string(bytes->begin(), bytes->end());
    });
  }

  Result<ClipboardImage> read_image() override {
    auto png = call<std::vector<uint8_t>>([this]() -> Result<std::vector<uint8_t>> {
      if (owned()) {
        for (const auto& t : served_.targets)
          if (t.name == kPngTarget) return t.bytes;
        return fail("the clipboard holds no image");
      }
      // atom() is called inside the closure because its cache belongs to the worker.
      return convert(atom(kPngTarget));
    });
    if (!png) return fail(png.error());
    // Decoded on the calling thread, so a large image does not hold up serving.
    return decode_png(*png);
  }

  Result<void> write_text(const std::string& text) override {
    // The hint is served beside the text as a target of its own. Exactly six bytes of
    // kSecretHintValue are taken, so the value and the 6 have to change together.
    ClipboardSnapshot targets{{"UTF8_STRING", {text.begin(), text.end()}},
                              {kSecretHintTarget, {kSecretHintValue, kSecretHintValue + 6}}};
    return call<void>([this, targets = std::move(targets)]() mutable {
      return own(Served{std::move(targets), std::nullopt});
    });
  }

  Result<void> write_image(const ClipboardImage& image) override {
    // Encoded before the hand-over, so a failure leaves the clipboard untouched and the worker
    // free to serve.
    auto png = encode_png(image);
    if (!png) return fail(png.error());
    return call<void>([this, png = std::move(*png)]() mutable {
      return own(Served{{{kPngTarget, std::move(png)}}, std::nullopt});
    });
  }

  Result<void> clear() override {
    return call<void>([this]() -> Result<void> {
      auto ts = server_time();
      XSetSelectionOwner(d_, clipboard_, win_, ts);
      XSetSelectionOwner(d_, clipboard_, None, ts);
      // Reset before drain(), so that the SelectionClear caused by giving up ownership finds
      // owned() false and calls no on_lost.
      served_ = {};
      owner_since_ = 0;
      XSync(d_, False);
      drain();
      return {};
    });
  }

  Result<ClipboardSnapshot> save(size_t max_bytes) override {
    return call<ClipboardSnapshot>([this, max_bytes]() -> Result<ClipboardSnapshot> {
      if (owned()) {
        ClipboardSnapshot out;
        if (served_.live) out.push_back({"UTF8_STRING", {served_.live->text.begin(), served_.live->text.end()}});
        for (const auto& t : served_.targets)
          if (!t.bytes.empty() && t.bytes.size() <= max_bytes) out.push_back(t);
        return out;
      }
      // A clipboard without an owner is an empty snapshot and no failure; restore() turns such a
      // snapshot into clear().
      if (XGetSelectionOwner(d_, clipboard_) == None) return ClipboardSnapshot{};
      auto list = convert_raw(targets_, max_bytes);
      if (!list) return fail(list.error());
      ClipboardSnapshot out;
      const auto& [type, format, bytes] = *list;
      if (format != 32) return out;
      // Xlib hands over 32-bit items as longs: where a long has 8 bytes, three atoms fill 24
      // bytes, and 24 / 8 = 3.
      const size_t n = bytes.size() / sizeof(long);
      for (size_t i = 0; i < n; ++i) {
        long value;
        std::memcpy(&value, bytes.data() + i * sizeof(long), sizeof(long));
        Atom target = static_cast<Atom>(value);
        // These describe the selection or make its owner act, so they are no content to save.
        // Converting DELETE would even ask the owner to drop its data.
        if (target == None || target == targets_ || target == timestamp_ || target == multiple_ ||
            target == atom("SAVE_TARGETS") || target == atom("DELETE") || target == incr_)
          continue;
        std::string name = atom_name(target);
        if (name.empty() || std::any_of(out.begin(), out.end(), [&](auto& t) { return t.name == name; }))
          continue;
        // A target that fails, is empty or exceeds max_bytes is left out, and the others are still
        // saved.
        auto data = convert(target, max_bytes);
        if (data && !data->empty() && data->size() <= max_bytes) out.push_back({name, std::move(*data)});
      }
      return out;
    });
  }

  Result<void> restore(const ClipboardSnapshot& snapshot) override {
    if (snapshot.empty()) return clear();
    return call<void>([this, snapshot]() { return own(Served{snapshot, std::nullopt}); });
  }

  Result<uint64_t> publish(ClipboardPublication publication) override {
    return call<uint64_t>([this, p = std::move(publication)]() mutable -> Result<uint64_t> {
      Served s;
      // Copied before the next line moves p away.
      s.targets = p.extra;
      s.live = std::move(p);
      if (auto r = own(std::move(s)); !r) return fail(r.error());
      // own() has drained the events by now, so our own change is counted. A different number from
      // change_count() later means that the clipboard has changed since.
      return changes_;
    });
  }

  uint64_t change_count() override {
    auto r = call<uint64_t>([this]() -> Result<uint64_t> {
      // Brings in the events the server has sent so far, so that drain() counts them before the
      // number is returned.
      XSync(d_, False);
      drain();
      return changes_;
    });
    return r ? *r : 0;
  }

 private:
  // Runs work on the clipboard thread and blocks until its result is there. It must not be called
  // on that thread, which would then wait for itself; on_lost and on_text_read run there, so they
  // cannot use the public methods.
  template <class T>
  Result<T> call(std::function<Result<T>()> work) {
    // Shared because std::function needs something it can copy, and a packaged_task can only be
    // moved.
    auto task = std::make_shared<std::packaged_task<Result<T>()>>(std::move(work));
    auto future = task->get_future();
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return fail("the clipboard is closed");
      queue_.push_back([task] { (*task)(); });
    }
    wake();
    return future.get();
  }

  void wake() {
    char c = 1;
    // The result can be ignored: when the pipe is full, a wake-up is already waiting to be read.
    [[maybe_unused]] auto n = ::write(wake_write_, &c, 1);
  }

  Atom atom(const std::string& name) {
    auto it = atoms_.find(name);
    if (it != atoms_.end()) return it->second;
    Atom a = XInternAtom(d_, name.c_str(), False);
    // Cached to save a round trip; an atom keeps its value as long as the server runs.
    atoms_[name] = a;
    return a;
  }

  std::string atom_name(Atom a) {
    char* name = XGetAtomName(d_, a);
    if (!name) return {};
    std::string out(name);
    XFree(name);
    return out;
  }

  bool owned() const { return owner_since_ != 0; }

  void loop() {
    const int xfd = ConnectionNumber(d_);
    for (;;) {
      // Has to come before poll, because Xlib may already have read events into its own queue,
      // where the socket no longer shows them.
      drain();
      std::deque<std::function<void()>> work;
      {
        std::lock_guard lock(mutex_);
        if (stopping_ && queue_.empty()) return;
        // Swapped out so that the closures run without the mutex and other threads can go on
        // queueing.
        work.swap(queue_);
      }
      for (auto& w : work) w();
      // A closure may have left events in Xlib's queue, so everything is looked at again before
      // sleeping.
      if (!work.empty()) continue;
      expire_transfers();
      // The wait is shorter while transfers are open, so that stalled ones are dropped soon after
      // their deadline.
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_read_, POLLIN, 0}};
      ::poll(fds, 2, outgoing_.empty() ? 1000 : 50);
      char buf[64];
      while (::read(wake_read_, buf, sizeof buf) > 0) {
      }
    }
  }

  // Handles every queued event.
  void drain() {
    while (XPending(d_)) {
      XEvent e;
      XNextEvent(d_, &e);
      handle(e);
    }
  }

  void handle(XEvent& e) {
    if (has_xfixes_ && e.type == fixes_event_base_ + XFixesSelectionNotify) {
      ++changes_;
      return;
    }
    switch (e.type) {
      case SelectionRequest: serve(e.xselectionrequest); break;
      case SelectionClear:
        if (e.xselectionclear.selection == clipboard_ && owned()) {
          // Copied so that the callback outlives the reset of served_, and called after it, when
          // the clipboard already counts as no longer ours.
          auto lost = served_.live ? served_.live->on_lost : nullptr;
          served_ = {};
          owner_since_ = 0;
          if (lost) lost();
        }
        break;
      case PropertyNotify:
        // A deletion is a requestor asking for its next chunk. A new value on our own window is
        // either late data for an abandoned property or what server_time() and convert_into() are
        // waiting for.
        if (e.xproperty.state == PropertyDelete) continue_transfer(e.xproperty.window, e.xproperty.atom);
        else if (e.xproperty.window == win_ && is_abandoned(e.xproperty.atom)) discard_late_value(e.xproperty.atom);
        else if (e.xproperty.window == win_) last_property_ = e.xproperty;
        break;
      case SelectionNotify:
        if (e.xselection.requestor != win_) break;
        // The conversion under way is tried first; otherwise the property shows whether the answer
        // belongs to one given up.
        if (answers_pending(e.xselection)) last_selection_ = e.xselection;
        else if (e.xselection.property != None && is_abandoned(e.xselection.property))
          discard_late_answer(e.xselection.property);
        break;
      default: break;
    }
  }

  // Waits for an event that `done` recognises, serving everything else meanwhile.
  bool wait_for(const std::function<bool()>& done, Clock::time_point deadline) {
    const int xfd = ConnectionNumber(d_);
    for (;;) {
      drain();
      // Tested before the time, so an answer that is already in still counts at the deadline.
      // Queued closures do not run in here, so two conversions cannot overlap.
      if (done()) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd fd{xfd, POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(std::min<long>(left, 50)));
    }
  }

  // A server time stamp, for taking ownership the way ICCCM asks.
  Time server_time() {
    last_property_.reset();
    // Appending nothing leaves the value as it is, yet the server still sends a PropertyNotify,
    // and that event carries the time. If none comes within the limit, CurrentTime is used.
    XChangeProperty(d_, win_, stamp_prop_, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XFlush(d_);
    bool got = wait_for([&] { return last_property_ && last_property_->atom == stamp_prop_; },
                        Clock::now() + limit_);
    return got ? last_property_->time : CurrentTime;
  }

  Result<void> own(Served content) {
    Time ts = server_time();
    XSetSelectionOwner(d_, clipboard_, win_, ts);
    XSync(d_, False);
    // The server silently ignores a request whose time is older than the last change of owner, so
    // the outcome has to be asked for.
    if (XGetSelectionOwner(d_, clipboard_) != win_) return fail("could not take the clipboard");
    // In place before drain(), which may already find requests for the new content.
    served_ = std::move(content);
    // 0 means not owned and CurrentTime is 0, so 1 is stored in its place.
    owner_since_ = ts == CurrentTime ? 1 : ts;
    drain();  // counts our own change of owner
    return {};
  }

  using Raw = std::tuple<Atom, int, std::vector<uint8_t>>;

  Result<std::vector<uint8_t>> convert(Atom target, size_t max_bytes = kMaxSavedTargetBytes) {
    auto raw = convert_raw(target, max_bytes);
    if (!raw) return fail(raw.error());
    return std::move(std::get<2>(*raw));
  }

  // Bytes of one property of our window (format 32 items are longs, as Xlib gives them).
  bool take_property(Atom property, Atom& type, int& format, std::vector<uint8_t>& out) {
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // Deleting while reading also tells an incremental sender to go on with its next chunk. The
    // length counts units of 4 bytes and is large enough to take the value in one read.
    if (XGetWindowProperty(d_, win_, property, 0, 0x1FFFFFFF, True, AnyPropertyType, &type, &format, &items,
                           &after, &data) != Success)
      return false;
    size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
    if (data) {
      out.insert(out.end(), data, data + items * unit);
      XFree(data);
    }
    return true;
  }

  // One conversion into a property of its own, stamped with a server time that the answer
  // carries back: an owner slower than the limit may still answer a conversion we gave up on,
  // and that answer must not pass for the answer to a later one for the same target.
  Result<Raw> convert_raw(Atom target, size_t max_bytes) {
    const Atom property = spare_property();
    // A property taken back from abandoned_ may still hold late data, which must not be read as
    // this answer.
    XDeleteProperty(d_, win_, property);
    // The time is fetched before pending_ is set, so an answer that arrives during that wait is
    // not taken for this conversion.
    pending_ = Pending{target, property, server_time()};
    last_selection_.reset();
    bool settled = false, incremental = false;
    auto result = convert_into(target, property, max_bytes, settled, incremental);
    pending_.reset();
    last_selection_.reset();
    if (settled) {
      XDeleteProperty(d_, win_, property);
      spare_.push_back(property);
    } else {
      // The owner may still write into this property, so it is kept from reuse and handle()
      // discards what arrives there.
      abandoned_.push_back({property, incremental});
    }
    XFlush(d_);
    return result;
  }

  // `settled`: the owner has nothing more to send into the property; `incremental`: it has
  // begun to send the data in pieces.
  Result<Raw> convert_into(Atom target, Atom property, size_t max_bytes, bool& settled, bool& incremental) {
    XConvertSelection(d_, clipboard_, target, property, win_, pending_->time);
    XFlush(d_);
    if (!wait_for([&] { return last_selection_.has_value(); }, Clock::now() + limit_))
      return fail("the clipboard owner did not answer in time");
    if (last_selection_->property == None) {
      settled = true;
      return fail("the clipboard owner refused the conversion");
    }
    Atom type = None;
    int format = 0;
    std::vector<uint8_t> bytes;
    // Forgets the notice for the INCR value itself, which would otherwise pass for the first
    // chunk. This has to precede take_property(), whose deletion asks for that chunk.
    last_property_.reset();
    if (!take_property(property, type, format, bytes)) return fail("cannot read the converted clipboard data");
    if (type != incr_) {
      settled = true;
      return Raw{type, format, std::move(bytes)};
    }
    // Incremental: each new chunk is announced by a new value; an empty one ends it.
    incremental = true;
    std::vector<uint8_t> all;
    for (;;) {
      // The limit starts anew for each chunk, so a long transfer may take longer than limit_ in
      // total.
      if (!wait_for([&] { return last_property_ && last_property_->atom == property &&
                                 last_property_->state == PropertyNewValue; },
                    Clock::now() + limit_))
        return fail("the clipboard owner stopped sending in time");
      last_property_.reset();
      std::vector<uint8_t> chunk;
      if (!take_property(property, type, format, chunk)) return fail("cannot read the converted clipboard data");
      if (chunk.empty()) break;
      all.insert(all.end(), chunk.begin(), chunk.end());
      // settled stays false, so the property is abandoned as incremental and discard_late_value()
      // draws off the chunks still to come.
      if (all.size() > max_bytes) return fail("the clipboard data is too large");
    }
    settled = true;
    return Raw{type, format, std::move(all)};
  }

  // Whether a SelectionNotify answers the conversion under way. Some owners stamp their
  // answers with CurrentTime rather than the request's time; their property still tells.
  bool answers_pending(const XSelectionEvent& e) const {
    if (!pending_ || e.selection != clipboard_ || e.target != pending_->target) return false;
    // A refusal carries None as its property and has to pass, or the caller would wait out the
    // limit.
    if (e.property != None && e.property != pending_->property) return false;
    return pending_->time == CurrentTime || e.time == CurrentTime || e.time == pending_->time;
  }

  // Prefers a free property, then takes back the oldest abandoned one once eight have gathered,
  // and otherwise makes a new name. At most eight names come about this way, MURVELLE_SELECTION_0
  // to 7, which matters because the server does not free atoms while it runs.
  Atom spare_property() {
    if (!spare_.empty()) {
      const Atom a = spare_.back();
      spare_.pop_back();
      return a;
    }
    if (abandoned_.size() >= kMaxAbandoned) {
      const Atom a = abandoned_.front().property;
      abandoned_.erase(abandoned_.begin());
      return a;
    }
    return atom("MURVELLE_SELECTION_" + std::to_string(properties_made_++));
  }

  bool is_abandoned(Atom property) const {
    return std::any_of(abandoned_.begin(), abandoned_.end(), [&](const Abandoned& a) { return a.property == property; });
  }

  // A late owner's data in an abandoned property: deleted unread, which also asks an incremental
  // sender for its next chunk until its empty last one; then the property is free again.
  void discard_late_value(Atom property) {
    // The entry exists, as handle() has just tested is_abandoned().
    auto it = std::find_if(abandoned_.begin(), abandoned_.end(), [&](const Abandoned& a) { return a.property == property; });
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // Reading a length of 0 without deleting fetches the type, and in after the size, but no data.
    if (XGetWindowProperty(d_, win_, property, 0, 0, False, AnyPropertyType, &type, &format, &items, &after, &data) ==
        Success && data)
      XFree(data);
    XDeleteProperty(d_, win_, property);
    XFlush(d_);
    // INCR announces pieces, so the SelectionNotify that follows must not free the property. After
    // that an empty value is the last piece. Type None means that the property is already gone,
    // which says nothing about the end.
    if (type == incr_) it->incremental = true;
    else if (it->incremental && type != None && after == 0) release(property);
  }

  // A late answer to an abandoned conversion: unless data is still to come in pieces, the
  // property is free again.
  void discard_late_answer(Atom property) {
    // A late refusal names no property and does not get here; its property stays in abandoned_
    // until spare_property() takes it back.
    auto it = std::find_if(abandoned_.begin(), abandoned_.end(), [&](const Abandoned& a) { return a.property == property; });
    XDeleteProperty(d_, win_, property);
    XFlush(d_);
    if (!it->incremental) release(property);
  }

  void release(Atom property) {
    std::erase_if(abandoned_, [&](const Abandoned& a) { return a.property == property; });
    spare_.push_back(property);
  }

  void serve(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = req.display;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    // None means a refusal, and it stays unless a branch below has stored data.
    reply.property = None;
    // Older requestors may name no property; ICCCM has the target used as the property then.
    Atom property = req.property == None ? req.target : req.property;
    if (req.selection == clipboard_ && owned()) {
      if (req.target == targets_) {
        std::vector<Atom> list{targets_, timestamp_};
        if (served_.live)
          for (const char* n : {"UTF8_STRING", "STRING", "TEXT", "text/plain", "text/plain;charset=utf-8"})
            list.push_back(atom(n));
        for (const auto& t : served_.targets) {
          list.push_back(atom(t.name));
          // lookup() derives these names from UTF8_STRING, so they are offered although the
          // snapshot does not hold them.
          if (t.name == "UTF8_STRING")
            for (const char* n : {"STRING", "TEXT", "text/plain", "text/plain;charset=utf-8"})
              list.push_back(atom(n));
        }
        XChangeProperty(d_, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
        reply.property = property;
      } else if (req.target == timestamp_) {
        long ts = static_cast<long>(owner_since_);
        XChangeProperty(d_, req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&ts), 1);
        reply.property = property;
      } else if (auto data = lookup(req.target, req.requestor)) {
        send(req.requestor, property, data->first, std::move(data->second));
        reply.property = property;
      }
    }
    // Sent after the property is written, because the requestor reads it on receiving this event.
    XSendEvent(d_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d_);
  }

  // Whether a requestor window belongs to the application with the keyboard focus. A focus on
  // no window, or on the root, tells nothing apart.
  ClipboardReader reader_of(Window requestor) {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d_, &focus, &revert);
    if (focus == None || focus == PointerRoot || focus == DefaultRootWindow(d_)) return ClipboardReader::Focused;
    // A request often comes from a hidden helper window that never has the focus, so the clients
    // are compared and not the windows.
    return same_x_client(d_, focus, requestor) ? ClipboardReader::Focused : ClipboardReader::Other;
  }

  // The data and type served for a target, if we have it.
  std::optional<std::pair<Atom, std::vector<uint8_t>>> lookup(Atom target, Window requestor) {
    const std::string name = atom_name(target);
    // An exact name wins, so saved formats go out byte for byte, and an extra format takes
    // precedence over live text of the same name.
    for (const auto& t : served_.targets)
      if (t.name == name) return std::pair{target, t.bytes};
    std::optional<std::string> text;
    if (is_text_target(name)) {
      if (served_.live) {
        // Runs while the requestor waits for its answer, so a slow callback delays the paste and
        // all other serving.
        if (served_.live->on_text_read) served_.live->on_text_read(reader_of(requestor));
        text = served_.live->text;
      } else {
        for (const auto& t : served_.targets)
          if (t.name == "UTF8_STRING") text = std::string(t.bytes.begin(), t.bytes.end());
      }
    }
    if (!text) return std::nullopt;
    if (name == "STRING") {
      auto latin = utf8_to_latin1(*text);
      return std::pair{XA_STRING, std::vector<uint8_t>(latin.begin(), latin.end())};
    }
    // TEXT leaves the encoding to the owner, so the reply names the one used; for a MIME name the
    // target itself is the type.
    Atom type = name == "UTF8_STRING" || name == "TEXT" ? utf8_ : target;
    return std::pair{type, std::vector<uint8_t>(text->begin(), text->end())};
  }

  void send(Window requestor, Atom property, Atom type, std::vector<uint8_t> data) {
    // Data of 600 KiB goes out as 256, 256 and 88 KiB and then an empty value; anything up to 256
    // KiB is written at once.
    if (data.size() <= kChunk) {
      XChangeProperty(d_, requestor, property, type, 8, PropModeReplace, data.data(),
                      static_cast<int>(data.size()));
      return;
    }
    // The requestor deletes the property to ask for each next chunk.
    XSelectInput(d_, requestor, PropertyChangeMask);
    // The INCR value carries the total size. It is written after the requestor's window is being
    // watched, or a quick deletion could be missed.
    long size = static_cast<long>(data.size());
    XChangeProperty(d_, requestor, property, incr_, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&size), 1);
    outgoing_.push_back({requestor, property, type, std::move(data), 0, Clock::now() + 5s});
  }

  void continue_transfer(Window window, Atom property) {
    for (auto it = outgoing_.begin(); it != outgoing_.end(); ++it) {
      if (it->requestor != window || it->property != property) continue;
      // 0 once all the data is out; the empty value then written marks the end. Data of exactly
      // 512 KiB therefore takes three writes: 256 KiB, 256 KiB and nothing.
      const size_t n = std::min(kChunk, it->data.size() - it->offset);
      XChangeProperty(d_, window, property, it->type, 8, PropModeReplace, it->data.data() + it->offset,
                      static_cast<int>(n));
      it->offset += n;
      it->deadline = Clock::now() + 5s;
      XFlush(d_);
      if (n == 0) {
        XSelectInput(d_, window, NoEventMask);
        outgoing_.erase(it);
      }
      // The loop must end here, since erase() has made the iterator invalid.
      return;
    }
  }

  void expire_transfers() {
    const auto now = Clock::now();
    // A requestor that has gone away deletes nothing more, and its data would otherwise be kept
    // for good.
    std::erase_if(outgoing_, [&](const Outgoing& o) { return o.deadline < now; });
  }

  static Result<ClipboardImage> decode_png(const std::vector<uint8_t>& png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return fail("cannot decode PNG");
    GError* error = nullptr;
    bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) &&
              gdk_pixbuf_loader_close(loader, &error);
    Result<ClipboardImage> out = fail(error ? error->message : "cannot decode PNG");
    if (error) g_error_free(error);
    // Belongs to the loader, which is therefore released last.
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf) {
      // Gives a new RGBA copy whether or not the picture had alpha; FALSE means that no colour is
      // turned transparent.
      GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
      ClipboardImage image;
      image.width = static_cast<uint32_t>(gdk_pixbuf_get_width(rgba));
      image.height = static_cast<uint32_t>(gdk_pixbuf_get_height(rgba));
      // Rows may be padded, so they are copied one at a time: at width 3 each adds 12 bytes,
      // whatever the stride.
      const int stride = gdk_pixbuf_get_rowstride(rgba);
      const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
      for (uint32_t y = 0; y < image.height; ++y)
        image.rgba.insert(image.rgba.end(), pixels + y * stride, pixels + y * stride + image.width * 4);
      g_object_unref(rgba);
      out = std::move(image);
    }
    g_object_unref(loader);
    return out;
  }

  static Result<std::vector<uint8_t>> encode_png(const ClipboardImage& image) {
    // gdk-pixbuf gets a bare pointer and trusts the dimensions, so the size has to match first: 2
    // by 3 pixels need 24 bytes.
    if (image.width == 0 || image.height == 0 || image.rgba.size() != size_t(image.width) * image.height * 4)
      return fail("the image has no pixels or a wrong size");
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(image.width), static_cast<int>(image.height),
                                                 static_cast<int>(image.width * 4), nullptr, nullptr);
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    bool ok = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!ok) {
      std::string why = error ? error->message : "cannot encode PNG";
      if (error) g_error_free(error);
      return fail(why);
    }
    std::vector<uint8_t> out(buffer, buffer + size);
    g_free(buffer);
    return out;
  }

  Display* d_;
  // Applies to each single wait for an owner or the server, not to a whole operation.
  const std::chrono::milliseconds limit_;
  Window win_ = 0;
  Atom clipboard_, targets_, incr_, utf8_, timestamp_, multiple_, stamp_prop_;
  bool has_xfixes_ = false;
  int fixes_event_base_ = 0;
  std::map<std::string, Atom> atoms_;
  // Thread-owned state.
  Served served_;
  // 0 while the clipboard is not ours, which is what owned() tests.
  Time owner_since_ = 0;
  uint64_t changes_ = 0;
  // The latest events for wait_for() to look at; they are reset before a wait so that an old one
  // cannot end it.
  std::optional<XPropertyEvent> last_property_;
  std::optional<XSelectionEvent> last_selection_;
  // The conversion under way: its answer names its target, property and time.
  struct Pending {
    Atom target;
    Atom property;
    Time time;
  };
  std::optional<Pending> pending_;
  // Conversion properties: free ones, and ones whose owner may still write into them.
  struct Abandoned {
    Atom property;
    bool incremental;  // its late answer comes in pieces, not all of them seen yet
  };
  std::vector<Atom> spare_;
  std::vector<Abandoned> abandoned_;
  unsigned properties_made_ = 0;
  std::vector<Outgoing> outgoing_;
  // Hand-over from other threads.
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  int wake_read_ = -1, wake_write_ = -1;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<Clipboard>> open_x11_clipboard(std::chrono::milliseconds conversion_limit) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return fail("no X display is available (DISPLAY is unset or unreachable)");
  // The object takes over the display and closes it in its destructor.
  return std::unique_ptr<Clipboard>(new X11Clipboard(display, conversion_limit));
}

}  // namespace murvelle::platform
