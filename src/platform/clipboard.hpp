#pragma once
// The system clipboard (X11 CLIPBOARD selection) as paste needs it. X11 keeps no copy of
// the content: whoever "writes" owns the selection and serves every request for as long as
// it keeps ownership, so restoring a clipboard means owning it again with the saved data.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "utils/result.hpp"

namespace murvelle::platform {

struct ClipboardImage {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
};

// One form of the content, by its target (MIME-like) name.
struct ClipboardTarget {
  std::string name;
  std::vector<uint8_t> bytes;
  bool operator==(const ClipboardTarget&) const = default;
};
using ClipboardSnapshot = std::vector<ClipboardTarget>;

// Marks our own text so that clipboard managers keep it out of their history.
inline constexpr const char* kSecretHintTarget = "x-kde-passwordManagerHint";
inline constexpr const char* kSecretHintValue = "secret";
inline constexpr const char* kPngTarget = "image/png";
// Saving copies at most this much of one target.
inline constexpr size_t kMaxSavedTargetBytes = 64u * 1024 * 1024;

// Who asked for a text: the application that has the keyboard focus (also when none can be
// told apart), or another one, such as a clipboard manager reading each new content.
enum class ClipboardReader { Focused, Other };

// Content served on demand while we own the clipboard. The callbacks run on the
// clipboard's own thread and must not call back into the clipboard.
struct ClipboardPublication {
  std::string text;                                  // served for every text target
  std::vector<ClipboardTarget> extra;                // served as they are
  std::function<void(ClipboardReader)> on_text_read;  // once per request of a text target
  std::function<void()> on_lost;                     // another client took the clipboard
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual Result<std::string> read_text() = 0;
  virtual Result<ClipboardImage> read_image() = 0;
  // Text is published with the secret hint.
  virtual Result<void> write_text(const std::string& text) = 0;
  virtual Result<void> write_image(const ClipboardImage& image) = 0;
  virtual Result<void> clear() = 0;
  // Every target the current owner offers, each at most `max_bytes` (larger or unreadable
  // ones are left out). An empty clipboard is an empty snapshot.
  virtual Result<ClipboardSnapshot> save(size_t max_bytes = kMaxSavedTargetBytes) = 0;
  // Owns the clipboard again with these targets; an empty snapshot clears it.
  virtual Result<void> restore(const ClipboardSnapshot& snapshot) = 0;
  // Owns the clipboard with content rendered per request. Returns the change count right
  // after taking ownership.
  virtual Result<uint64_t> publish(ClipboardPublication publication) = 0;
  // Counts every change of owner seen so far, ours included.
  virtual uint64_t change_count() = 0;
};

// The clipboard as this process's own toolkit holds it (a copy made in one of our web views).
// That owner answers conversions on the main thread, so a paste running there reads its data
// here instead of asking itself over X and waiting out the time-out.
class ToolkitClipboard {
 public:
  virtual ~ToolkitClipboard() = default;
  // Every target, each at most `max_bytes`, when the toolkit owns the clipboard and the
  // calling thread may read it; nullopt otherwise (ask the owner over X).
  virtual std::optional<ClipboardSnapshot> owned_snapshot(size_t max_bytes) = 0;
};

}  // namespace murvelle::platform
