/*
 * Shows message boxes and file choosers without blocking: each show call builds the dialog,
 * displays it and returns, and the answer reaches the callback later from the main loop. A
 * heap-allocated Pending holds the callback and belongs to the dialog object. A response goes
 * through finish, while a dialog destroyed unanswered, for instance along with its parent, gives
 * the fallback set by watch_destroy. make_modal ties the dialog to its owner window and holds back
 * that window's tooltips for as long as a dialog is up.
 */
#include "platform/linux/gtk_dialogs.hpp"

#include <gtk/gtk.h>

#include <cctype>
#include <string>
#include <utility>

namespace murvelle::platform {
namespace {

// Returns null when no top-level window carries the label. The list is the caller's to free, but
// the windows in it are only borrowed.
GtkWindow* window_by_label(const std::string& label) {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it && !found; it = it->next) {
    const auto* tag = static_cast<const char*>(g_object_get_data(G_OBJECT(it->data), kWindowLabelKey));
    if (tag && label == tag) found = GTK_WINDOW(it->data);
  }
  g_list_free(all);
  return found;
}

// Keeps the callback until the dialog answers or is destroyed with its parent, whichever
// comes first; the other one finds it spent.
template <class Answer>
struct Pending {
  std::function<void(Answer)> done;
  Answer fallback;
  void finish(GtkWidget* dialog, Answer answer) {
    if (!done) return;
    // Destroying the dialog may drop its last reference and free this Pending, so the callback
    // moves to a local first and no member is touched afterwards. The explicit null is needed
    // because a moved-from std::function is not guaranteed to be empty.
    auto call = std::move(done);
    done = nullptr;
    gtk_widget_destroy(dialog);  // "destroy" runs now and finds nothing left to answer
    call(std::move(answer));
  }
};

// Hands ownership of `pending` to the dialog, so callers must not delete it.
template <class Answer>
void watch_destroy(GtkWidget* dialog, Pending<Answer>* pending) {
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* p = static_cast<Pending<Answer>*>(data);
                     if (p->done) {
                       auto call = std::move(p->done);
                       p->done = nullptr;
                       call(std::move(p->fallback));
                     }
                   }), pending);
  // Freed with the dialog object, after every handler has run.
  g_object_set_data_full(G_OBJECT(dialog), "murvelle-pending", pending,
                         +[](gpointer data) { delete static_cast<Pending<Answer>*>(data); });
}

// A tooltip of the owner's page (a title under a pointer that stays still) would stay over the
// dialog: GTK asks the view again only when the pointer moves. The view shows none while a dialog
// is up; once the last one goes it answers again with whatever the page last said.
constexpr const char* kDialogsUpKey = "murvelle-dialogs-up";

void hold_tooltips(GtkWidget* dialog, GtkWindow* owner) {
  GtkWidget* view = gtk_bin_get_child(GTK_BIN(owner));
  if (!view) return;
  // Missing data reads as 0, so the first dialog sets the count to 1. With two dialogs up it is 2,
  // and closing one leaves 1, which keeps tooltips off until the other goes too.
  const int up = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(view), kDialogsUpKey));
  g_object_set_data(G_OBJECT(view), kDialogsUpKey, GINT_TO_POINTER(up + 1));
  gtk_widget_set_has_tooltip(view, FALSE);
  gtk_widget_trigger_tooltip_query(view);
  // Connected through the view as an object, so the handler is dropped if the view goes first and
  // never runs on a freed widget.
  g_signal_connect_object(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                            auto* view = static_cast<GtkWidget*>(data);
                            const int left = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(view), kDialogsUpKey)) - 1;
                            g_object_set_data(G_OBJECT(view), kDialogsUpKey, GINT_TO_POINTER(left));
                            if (left == 0) gtk_widget_set_has_tooltip(view, TRUE);
                          }), view, G_CONNECT_DEFAULT);
}

// With no window of that label the dialog is still modal, but has no owner and is not destroyed
// with one. Called before watch_destroy, so on "destroy" the tooltip count is settled before the
// fallback answer reaches the caller.
void make_modal(GtkWidget* dialog, const std::string& parent) {
  if (GtkWindow* owner = window_by_label(parent)) {
    gtk_window_set_transient_for(GTK_WINDOW(dialog), owner);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    hold_tooltips(dialog, owner);
  }
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
}

// A button label with a mnemonic on its first letter; the text's own underscores stay text.
std::string mnemonic(const std::string& label) {
  std::string out = "_";
  for (char c : label) out += c == '_' ? std::string("__") : std::string(1, c);
  return out;
}

void set_direction_recursive(GtkWidget* widget, gpointer direction) {
  gtk_widget_set_direction(widget, static_cast<GtkTextDirection>(GPOINTER_TO_INT(direction)));
  if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), &set_direction_recursive, direction);
}

// Every widget of the dialog, inner ones too, reads in the program's direction.
void set_direction(GtkWidget* dialog, const DialogTexts& texts) {
  const GtkTextDirection direction = texts.right_to_left ? GTK_TEXT_DIR_RTL : GTK_TEXT_DIR_LTR;
  set_direction_recursive(dialog, GINT_TO_POINTER(direction));
}

// "wav" -> "*.[wW][aA][vV]": GTK's patterns are case-sensitive, file names are not always lower case.
std::string pattern_for(const std::string& extension) {
  // A bare "*" matches every name, including those without a dot, which "*.*" would miss.
  if (extension == "*") return "*";
  std::string out = "*.";
  for (const unsigned char c : extension) {
    if (std::isalpha(c)) {
      out += '[';
      out += static_cast<char>(std::tolower(c));
      out += static_cast<char>(std::toupper(c));
      out += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      // Brackets make a pattern character literal: "c?" becomes "*.[cC][?]", which matches a real
      // question mark and not any character.
      out += '[';
      out += static_cast<char>(c);
      out += ']';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

class GtkDialogs final : public Dialogs {
 public:
  void show_message(const MessageDialog& d, std::function<void(bool)> done) override {
    const GtkMessageType type = d.level == MessageLevel::Warning ? GTK_MESSAGE_WARNING
                                : d.level == MessageLevel::Error ? GTK_MESSAGE_ERROR
                                                                 : GTK_MESSAGE_INFO;
    // The message goes in through "%s", so a percent sign in it stays text and is not read as a
    // format. The parent is null here and is set later by make_modal.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", d.message.c_str());
    // GTK's own buttons speak the process locale; these speak the program's language.
    GtkDialog* box = GTK_DIALOG(dialog);
    if (d.buttons == MessageButtons::YesNo) {
      gtk_dialog_add_button(box, mnemonic(d.texts.no).c_str(), GTK_RESPONSE_NO);
      gtk_dialog_add_button(box, mnemonic(d.texts.yes).c_str(), GTK_RESPONSE_YES);
    } else if (d.buttons == MessageButtons::OkCancel) {
      gtk_dialog_add_button(box, mnemonic(d.texts.cancel).c_str(), GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(box, mnemonic(d.texts.ok).c_str(), GTK_RESPONSE_OK);
    } else {
      gtk_dialog_add_button(box, mnemonic(d.texts.ok).c_str(), GTK_RESPONSE_OK);
    }
    set_direction(dialog, d.texts);
    gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
    make_modal(dialog, d.parent);
    auto* pending = new Pending<bool>{std::move(done), false};
    watch_destroy(dialog, pending);
    // Closing the box by its window frame also arrives as a response, neither Yes nor OK, and so
    // counts as false.
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* self, int response, gpointer data) {
                       static_cast<Pending<bool>*>(data)->finish(
                           GTK_WIDGET(self), response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK);
                     }), pending);
    gtk_widget_show(dialog);
  }

  void show_file(const FileDialog& d, std::function<void(std::optional<std::vector<std::string>>)> done) override {
    // Save wins over directory when both are set, and it also turns multiple selection off below.
    const GtkFileChooserAction action = d.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : d.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                      : GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* title = !d.title.empty() ? d.title.c_str()
                        : d.save         ? "Save File"
                        : d.directory    ? "Select Folder"
                                         : "Open File";
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new(title, nullptr, action, mnemonic(d.texts.cancel).c_str(), GTK_RESPONSE_CANCEL,
                                    mnemonic(d.save ? d.texts.save : d.texts.open).c_str(), GTK_RESPONSE_ACCEPT, nullptr);
    set_direction(dialog, d.texts);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, d.multiple && !d.save);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    for (const auto& f : d.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& extension : f.extensions) gtk_file_filter_add_pattern(filter, pattern_for(extension).c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    if (d.default_path && !d.default_path->empty()) {
      const std::string& path = *d.default_path;
      // An existing folder is simply opened, in save mode too. Otherwise saving splits the path:
      // "/music/a.wav" opens "/music" and proposes "a.wav" as the name. A bare "a.wav" has "." as
      // its folder, which is not absolute, so only the name is set.
      if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
      } else if (d.save) {
        gchar* folder = g_path_get_dirname(path.c_str());
        gchar* base = g_path_get_basename(path.c_str());
        if (g_path_is_absolute(path.c_str())) gtk_file_chooser_set_current_folder(chooser, folder);
        gtk_file_chooser_set_current_name(chooser, base);
        g_free(folder);
        g_free(base);
      } else {
        // When opening, the chooser goes to the file's folder and selects the file itself.
        gtk_file_chooser_set_filename(chooser, path.c_str());
      }
    }
    make_modal(dialog, d.parent);
    using Paths = std::optional<std::vector<std::string>>;
    // A chooser destroyed without a response answers nullopt, the same as a cancelled one.
    auto* pending = new Pending<Paths>{std::move(done), std::nullopt};
    watch_destroy(dialog, pending);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* self, int response, gpointer data) {
                       Paths paths;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         // Engaged before the names are read, so an accepted dialog gives a list,
                         // even an empty one, and is told apart from a cancelled one.
                         paths.emplace();
                         GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(self));
                         // Both the list and the strings in it are owned here: each name is
                         // copied, then freed, and the list nodes go last. This must happen before
                         // finish, which destroys the chooser the names come from.
                         for (GSList* it = names; it; it = it->next) {
                           paths->emplace_back(static_cast<const char*>(it->data));
                           g_free(it->data);
                         }
                         g_slist_free(names);
                       }
                       static_cast<Pending<Paths>*>(data)->finish(GTK_WIDGET(self), std::move(paths));
                     }), pending);
    gtk_widget_show(dialog);
  }
};

}  // namespace

std::shared_ptr<Dialogs> make_gtk_dialogs() { return std::make_shared<GtkDialogs>(); }

}  // namespace murvelle::platform
