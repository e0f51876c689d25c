#pragma once
// The shell plugin "log": starts the logging service when the shell sets plugins up, and
// takes the web UI's own records through its command "log".
#include <string>

#include "lib/logging.hpp"
#include "platform/shell.hpp"

namespace murvelle::logging {

// The web UI numbers levels the other way round: 1 = trace ... 5 = error. Names are
// accepted too.
Result<Level> level_from_webview(const platform::Json& value);

// Writes one record from the arguments {level, message, location, file, line, keyValues};
// the target is `location`, or "webview" when it is missing or empty.
Result<void> write_webview_record(const platform::Json& args);

class LogPlugin final : public platform::Plugin {
 public:
  explicit LogPlugin(LoggingConfig config) : config_(std::move(config)) {}

  std::string name() const override { return "log"; }
  Result<void> setup(platform::Shell& shell) override;
  bool handle_command(const std::string& command, const platform::InvokeRequest& request,
                      const platform::InvokeReply& reply) override;

 private:
  LoggingConfig config_;
};

}  // namespace murvelle::logging
