#pragma once
// Native message boxes and file choosers for the pages. Both calls belong to the main thread
// and return at once; `done` runs there exactly once, when the user answers or the dialog
// goes away with its window (an answer of "no" or "cancelled").
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace murvelle::platform {

enum class MessageLevel { Info, Warning, Error };
enum class MessageButtons { Ok, OkCancel, YesNo };

// The buttons' words and the reading direction, in the program's language rather than the
// process locale the toolkit would use.
struct DialogTexts {
  std::string yes = "Yes";
  std::string no = "No";
  std::string ok = "OK";
  std::string cancel = "Cancel";
  std::string open = "Open";
  std::string save = "Save";
  bool right_to_left = false;
  bool operator==(const DialogTexts&) const = default;
};

struct MessageDialog {
  std::string parent;  // label of the window the dialog is modal for
  std::string title;
  std::string message;
  MessageLevel level = MessageLevel::Info;
  MessageButtons buttons = MessageButtons::Ok;
  DialogTexts texts;
  bool operator==(const MessageDialog&) const = default;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" matches every file
  bool operator==(const FileFilter&) const = default;
};

struct FileDialog {
  std::string parent;
  std::string title;
  std::vector<FileFilter> filters;
  std::optional<std::string> default_path;
  bool save = false;       // choose a name to write instead of existing entries
  bool directory = false;  // choose folders instead of files
  bool multiple = false;
  DialogTexts texts;
  bool operator==(const FileDialog&) const = default;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // true for Yes or Ok.
  virtual void show_message(const MessageDialog& dialog, std::function<void(bool)> done) = 0;
  // The chosen paths, nullopt when cancelled.
  virtual void show_file(const FileDialog& dialog,
                         std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
};

}  // namespace murvelle::platform
