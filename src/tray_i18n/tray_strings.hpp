#pragma once
// The tray menu's and the native dialogs' labels in the program's 24 languages.
#include <string>
#include <string_view>
#include <vector>

namespace murvelle::tray_i18n {

struct TrayStrings {
  std::string cancel;
  std::string check_updates;
  std::string copy_last_transcript;
  std::string model;  // title of the model submenu
  std::string quit;
  std::string settings;
  std::string unload_model;
  bool operator==(const TrayStrings&) const = default;
};

// The labels for a stored `app_language` tag (any case, "_" or "-"); English for a tag that
// matches no row. Chinese tags pick simplified or traditional by script and region subtags.
TrayStrings tray_strings_for_locale(std::string_view tag);

// The buttons of the native dialogs.
struct DialogStrings {
  std::string yes;
  std::string no;
  std::string ok;
  std::string cancel;
  std::string open;
  std::string save;
  bool operator==(const DialogStrings&) const = default;
};

// Picks its row as tray_strings_for_locale does.
DialogStrings dialog_strings_for_locale(std::string_view tag);

// The language of the tag's row is written right to left.
bool right_to_left(std::string_view tag);

// The mark after a model this build cannot run, in the same language as the labels.
std::string unsupported_model_mark(std::string_view tag);

// The table's tags in file order.
const std::vector<std::string>& tray_label_tags();

}  // namespace murvelle::tray_i18n
