#pragma once
// The answer a page awaits for one message it posted. Main thread only.
#include <webkit2/webkit2.h>

#include <string>

namespace murvelle::platform {

// Settles the page's promise exactly once: with a text by answer(), or, when it goes unanswered
// (the page replaced, the window gone), with an error, so that no promise waits forever.
class ScriptReply {
 public:
  // `value` is the message itself: its context makes the answer's text.
  ScriptReply(WebKitScriptMessageReply* reply, JSCValue* value)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))) {}
  ScriptReply(const ScriptReply&) = delete;
  ScriptReply& operator=(const ScriptReply&) = delete;
  ~ScriptReply() {
    if (!answered_) webkit_script_message_reply_return_error_message(reply_, "the page no longer awaits this answer");
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }

  void answer(const std::string& text) {
    if (answered_) return;
    answered_ = true;
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool answered_ = false;
};

}  // namespace murvelle::platform
