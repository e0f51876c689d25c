/*
 * Turns two named commands with JSON arguments into calls on a shared telemetry client. Each
 * request is matched by its command name and its arguments are checked before the client is
 * called, and a handled command is answered before the method returns true. An unknown command
 * returns false with no reply. Malformed arguments get an error reply, while a null client still
 * gives the page a null success reply.
 */
#include "telemetry/bridge.hpp"

#include "telemetry/telemetry.hpp"

namespace murvelle::telemetry {
namespace {

using platform::Json;

// Matching is case sensitive; unknown text, and the empty string that a missing level becomes,
// count as Info.
Level parse_level(const std::string& text) {
  if (text == "debug") return Level::Debug;
  if (text == "warning") return Level::Warning;
  if (text == "error") return Level::Error;
  if (text == "fatal") return Level::Fatal;
  return Level::Info;
}

class BridgePlugin final : public platform::Plugin {
 public:
  explicit BridgePlugin(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  std::string name() const override { return "crash-reporter"; }

  bool handle_command(const std::string& command, const platform::InvokeRequest& request,
                      const platform::InvokeReply& reply) override {
    const Json& args = request.args;
    if (command == "add_breadcrumb") {
      if (!args.is_object()) {
        reply(fail("add_breadcrumb expects an object"));
        return true;
      }
      Breadcrumb crumb;
      // A missing key and a value of another type both read as an empty string, so {"message": 5}
      // gives an empty message.
      auto text = [&](const char* key) {
        auto it = args.find(key);
        return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      // Assigned only when given, so that Breadcrumb's own default type stays.
      if (auto t = text("type"); !t.empty()) crumb.type = t;
      crumb.category = text("category");
      crumb.message = text("message");
      crumb.level = parse_level(text("level"));
      if (auto it = args.find("data"); it != args.end() && it->is_object()) crumb.data = *it;
      if (client_) client_->add_breadcrumb(std::move(crumb));
      reply(Json(nullptr));
      return true;
    }
    if (command == "envelope") {
      // Arguments that are no object start at end(), so one test covers them and a missing key.
      auto it = args.is_object() ? args.find("envelope") : args.end();
      if (it == args.end() || !it->is_string()) {
        reply(fail("envelope expects {\"envelope\": text}"));
        return true;
      }
      // A page must not be able to fill memory through the reporting queue.
      constexpr size_t kMaxEnvelope = 1 << 20;
      const auto& text = it->get_ref<const std::string&>();
      // Text above 1048576 bytes is dropped, yet the page still gets the null reply.
      if (client_ && text.size() <= kMaxEnvelope) client_->send_raw_envelope(text);
      reply(Json(nullptr));
      return true;
    }
    return false;
  }

 private:
  std::shared_ptr<Client> client_;
};

}  // namespace

std::shared_ptr<platform::Plugin> make_bridge_plugin(std::shared_ptr<Client> client) {
  return std::make_shared<BridgePlugin>(std::move(client));
}

}  // namespace murvelle::telemetry
