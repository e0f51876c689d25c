#pragma once
// The answer a page awaits for one message it posted. Main thread only.
#include <webkit2/webkit2.h>

#include <string>

#include "platform/linux/bridge_script.hpp"
#include "platform/linux/toolkit_thread.hpp"

namespace murvelle::platform {

// Settles the page's promise exactly once: with a text by answer(), or, when it goes unanswered
// (the page replaced, the window gone), with an error, so that no promise waits forever.
//
// It holds no script value or context, and makes none: the answer goes as text alone (see
// bridge_answer_text). WebKit reads a reply's value as one of its own current script context,
// which it tears down after some idle seconds and makes anew; a value or context kept from the
// message across such a pause crossed into the new context's heap, and releasing the old one
// tore its VM down under WebKit (the window's process died of either).
class ScriptReply {
 public:
  explicit ScriptReply(WebKitScriptMessageReply* reply) : reply_(webkit_script_message_reply_ref(reply)) {
    require_toolkit_thread("a page's reply");
  }
  ScriptReply(const ScriptReply&) = delete;
  ScriptReply& operator=(const ScriptReply&) = delete;
  ~ScriptReply() {
    require_toolkit_thread("a page's reply");
    if (!answered_) webkit_script_message_reply_return_error_message(reply_, "the page no longer awaits this answer");
    webkit_script_message_reply_unref(reply_);
  }

  // WebKit copies the text before this returns.
  void answer(const std::string& text) {
    require_toolkit_thread("a page's reply");
    if (answered_) return;
    answered_ = true;
    webkit_script_message_reply_return_error_message(reply_, bridge_answer_text(text).c_str());
  }

 private:
  WebKitScriptMessageReply* reply_;
  bool answered_ = false;
};

}  // namespace murvelle::platform
