/*
 * Stands in for keyboard input and the system clipboard. The simulator turns each key or text call
 * into a string, which it logs or fails on request. The clipboard holds either plain content or a
 * publication with callbacks, and counts each change of owner. Callbacks in both run after the
 * mutex is released, so they may call back into the same object.
 */
#include "platform/fake/fake_input.hpp"

#include <algorithm>

namespace murvelle::platform {

std::string sim_key_name(SimKey key) {
  switch (key) {
    case SimKey::Control: return "Control";
    case SimKey::Shift: return "Shift";
    case SimKey::Return: return "Return";
    case SimKey::Tab: return "Tab";
    case SimKey::Meta: return "Meta";
    case SimKey::V: return "V";
    case SimKey::Insert: return "Insert";
  }
  return "?";
}

namespace {
const char* direction_name(KeyDirection d) {
  switch (d) {
    case KeyDirection::Press: return "press";
    case KeyDirection::Release: return "release";
    case KeyDirection::Click: return "click";
  }
  return "?";
}
}  // namespace

Result<void> FakeInputSimulator::record(std::string event) {
  {
    std::lock_guard lock(mutex_);
    // The whole event string has to match: a click of V is "click V". The failure stays set, so
    // each repeat fails too, and a failed event is neither logged nor passed to on_event.
    if (failure_ && failure_->first == event) return murvelle::fail(failure_->second);
    events_.push_back(event);
  }
  if (on_event) on_event(event);
  return {};
}

Result<void> FakeInputSimulator::key(SimKey key, KeyDirection direction) {
  return record(std::string(direction_name(direction)) + " " + sim_key_name(key));
}

Result<void> FakeInputSimulator::text(const std::string& text) {
  // Refused before record(), so such a text leaves no event.
  if (text.find('\0') != std::string::npos) return murvelle::fail("text contains a NUL character");
  return record("text " + text);
}

// Answers at once from the flag; the time-out is not used.
bool FakeInputSimulator::wait_modifiers_released(std::chrono::milliseconds) { return !modifiers_held; }

std::vector<std::string> FakeInputSimulator::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void FakeInputSimulator::fail_on(std::string event, std::string message) {
  std::lock_guard lock(mutex_);
  // Holds one failure at a time; a later call replaces it.
  failure_.emplace(std::move(event), std::move(message));
}

// Called with the mutex held. The operation is logged before the failure check, so failed calls
// appear in calls() as well. read_text and read_image don't come through here.
Result<void> FakeClipboard::enter(const std::string& operation) {
  calls_.push_back(operation);
  for (const auto& [op, message] : failures_)
    if (op == operation) return murvelle::fail(message);
  return {};
}

// Called with the mutex held. Drops a live publication without running its on_lost; only
// set_foreign does that.
void FakeClipboard::own(ClipboardSnapshot content) {
  content_ = std::move(content);
  publication_.reset();
  ++changes_;
}

Result<std::string> FakeClipboard::read_text() {
  std::lock_guard lock(mutex_);
  if (publication_) return publication_->text;
  for (const auto& t : content_)
    if (t.name == "UTF8_STRING") return std::string(t.bytes.begin(), t.bytes.end());
  return murvelle::fail("no text on the clipboard");
}

Result<ClipboardImage> FakeClipboard::read_image() {
  return murvelle::fail("images are not decoded by the fake clipboard");
}

Result<void> FakeClipboard::write_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (auto r = enter("write_text"); !r) return r;
  // The secret hint goes in beside the text as a second target, from the first 6 bytes of
  // kSecretHintValue.
  own({{"UTF8_STRING", {text.begin(), text.end()}},
       {kSecretHintTarget, {kSecretHintValue, kSecretHintValue + 6}}});
  return {};
}

Result<void> FakeClipboard::write_image(const ClipboardImage& image) {
  std::lock_guard lock(mutex_);
  if (auto r = enter("write_image"); !r) return r;
  own({{kPngTarget, image.rgba}});
  return {};
}

Result<void> FakeClipboard::clear() {
  std::lock_guard lock(mutex_);
  if (auto r = enter("clear"); !r) return r;
  own({});
  return {};
}

Result<ClipboardSnapshot> FakeClipboard::save(size_t max_bytes) {
  std::lock_guard lock(mutex_);
  if (auto r = enter("save"); !r) return tl::unexpected(r.error());
  ClipboardSnapshot out;
  for (const auto& t : content_)
    if (!t.bytes.empty() && t.bytes.size() <= max_bytes) out.push_back(t);
  return out;
}

Result<void> FakeClipboard::restore(const ClipboardSnapshot& snapshot) {
  std::lock_guard lock(mutex_);
  if (auto r = enter("restore"); !r) return r;
  own(snapshot);
  return {};
}

Result<uint64_t> FakeClipboard::publish(ClipboardPublication publication) {
  std::lock_guard lock(mutex_);
  if (auto r = enter("publish"); !r) return tl::unexpected(r.error());
  // own() clears the old publication, so it has to come before the new one is stored. It also
  // raises the count: from 4, publish returns 5, and change_count() stays 5 until the next change.
  own({});
  publication_ = std::move(publication);
  return changes_;
}

uint64_t FakeClipboard::change_count() {
  std::lock_guard lock(mutex_);
  return changes_;
}

void FakeClipboard::set_foreign(ClipboardSnapshot content) {
  std::function<void()> lost;
  {
    std::lock_guard lock(mutex_);
    // Copied first, because own() destroys the publication that holds it.
    if (publication_) lost = publication_->on_lost;
    own(std::move(content));
  }
  if (lost) lost();
}

std::optional<std::string> FakeClipboard::foreign_read_text(ClipboardReader reader) {
  std::function<void(ClipboardReader)> read;
  std::optional<std::string> text;
  {
    std::lock_guard lock(mutex_);
    if (publication_) {
      read = publication_->on_text_read;
      // Fixed before the callback runs, so a callback that replaces the clipboard doesn't change
      // what this reader gets.
      text = publication_->text;
    } else {
      for (const auto& t : content_)
        if (t.name == "UTF8_STRING") text = std::string(t.bytes.begin(), t.bytes.end());
    }
  }
  // Only reads through this method reach on_text_read; read_text returns the published text
  // without it.
  if (read) read(reader);
  return text;
}

ClipboardSnapshot FakeClipboard::content() const {
  std::lock_guard lock(mutex_);
  // `content_` is empty while a publication is live, so the snapshot is built from its text,
  // followed by its extra targets.
  if (publication_) {
    ClipboardSnapshot out{{"UTF8_STRING", {publication_->text.begin(), publication_->text.end()}}};
    for (const auto& e : publication_->extra) out.push_back(e);
    return out;
  }
  return content_;
}

std::vector<std::string> FakeClipboard::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeClipboard::fail(std::string operation, std::string message) {
  std::lock_guard lock(mutex_);
  // Failures add up and stay; for an operation named twice, the first message is used.
  failures_.emplace_back(std::move(operation), std::move(message));
}

}  // namespace murvelle::platform
