#pragma once
// The clipboard paste that gives the user's clipboard back only once the target has
// finished reading: the text is published to be rendered on request, each request after
// the chord counts as a read (the focused application's first), and the saved content returns
// when the reads have gone quiet, a time-out passes, or another client takes the clipboard
// (then that content stays).
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/shell.hpp"
#include "settings/enums.hpp"
#include "utils/result.hpp"

namespace murvelle::paste_tx {

inline constexpr const char* kLog = "murvelle_lib::paste_tx::windows";
inline constexpr const char* kReadLog = "murvelle_lib::paste_tx";

struct Timings {
  std::chrono::milliseconds tick{25};
  std::chrono::milliseconds quiet{200};           // after the last read that followed the chord
  std::chrono::milliseconds no_read{8000};        // since publication
  std::chrono::milliseconds chord_failed{500};    // since publication, when the chord failed
  std::chrono::milliseconds report{2000};         // the caller's wait for the publication
};

struct Request {
  std::string text;
  settings::PasteMethod method = settings::PasteMethod::CtrlV;
  bool auto_submit = false;
  settings::ClipboardHandling clipboard_handling = settings::ClipboardHandling::DontModify;
  settings::AutoSubmitKey auto_submit_key = settings::AutoSubmitKey::Enter;
  Timings timings;
};

// A paste whose chord went out.
struct Sent {
  // Empty once the target has fetched the text (or another client took the clipboard before
  // it could be told); otherwise why the paste is not done.
  std::optional<std::string> not_delivered;
};

// Publishes, sends the chord and waits for the target to fetch the text, at most
// `no_read` since publication; the rest runs on the paste's own worker. An error is the
// reason the caller falls back to the legacy paste.
Result<Sent> reliable_paste(const std::shared_ptr<platform::Shell>& app, Request request);

// Waits until every worker of this application has finished (tests, exit).
void wait_idle(platform::Shell& app);

}  // namespace murvelle::paste_tx
