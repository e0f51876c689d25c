#pragma once
// Recording stand-ins for the clipboard and the input simulator, with scripted failures.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard.hpp"
#include "platform/input_simulator.hpp"

namespace murvelle::platform {

// Records "press Control", "release Shift", "click V", "text <text>".
class FakeInputSimulator final : public InputSimulator {
 public:
  Result<void> key(SimKey key, KeyDirection direction) override;
  Result<void> text(const std::string& text) override;
  // False while `modifiers_held`: the user holds a modifier past any wait.
  bool wait_modifiers_released(std::chrono::milliseconds limit) override;
  bool modifiers_held = false;
  // False while `keys_held`: the user holds a key past any wait.
  bool wait_keys_released(std::chrono::milliseconds) override { return !keys_held; }
  bool keys_held = false;
  // Answers `cursor`, or fails while it is empty.
  Result<std::pair<int32_t, int32_t>> cursor_position() override {
    if (!cursor) return fail("no cursor");
    return *cursor;
  }
  std::optional<std::pair<int32_t, int32_t>> cursor;

  std::vector<std::string> events() const;
  // The event with this text fails with `message` (and is not recorded).
  void fail_on(std::string event, std::string message);
  // Called after each recorded event, outside the lock.
  std::function<void(const std::string&)> on_event;

 private:
  Result<void> record(std::string event);

  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::optional<std::pair<std::string, std::string>> failure_;
};

std::string sim_key_name(SimKey key);

// An in-memory clipboard; "foreign" calls act as another client would.
class FakeClipboard final : public Clipboard {
 public:
  Result<std::string> read_text() override;
  Result<ClipboardImage> read_image() override;
  Result<void> write_text(const std::string& text) override;
  Result<void> write_image(const ClipboardImage& image) override;
  Result<void> clear() override;
  Result<ClipboardSnapshot> save(size_t max_bytes) override;
  Result<void> restore(const ClipboardSnapshot& snapshot) override;
  Result<uint64_t> publish(ClipboardPublication publication) override;
  uint64_t change_count() override;

  // Another client takes the clipboard with these targets.
  void set_foreign(ClipboardSnapshot content);
  // Another client reads the text (rendering a publication on demand): by default the focused
  // application.
  std::optional<std::string> foreign_read_text(ClipboardReader reader = ClipboardReader::Focused);
  ClipboardSnapshot content() const;
  // Operations by name, in order: "write_text", "write_image", "clear", "save", "restore",
  // "publish".
  std::vector<std::string> calls() const;
  // Makes the named operation fail with `message`.
  void fail(std::string operation, std::string message);

 private:
  Result<void> enter(const std::string& operation);
  void own(ClipboardSnapshot content);

  mutable std::mutex mutex_;
  ClipboardSnapshot content_;
  std::optional<ClipboardPublication> publication_;
  uint64_t changes_ = 0;
  std::vector<std::string> calls_;
  std::vector<std::pair<std::string, std::string>> failures_;
};

}  // namespace murvelle::platform
