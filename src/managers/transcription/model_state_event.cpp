/*
 * Turns a model state change into JSON and hands it to the shell, swallowing whatever is thrown
 * while the JSON is built or sent.
 */
#include "managers/transcription/model_state_event.hpp"

namespace murvelle::transcription {
namespace {

nlohmann::ordered_json optional_text(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json ModelStateEvent::to_json() const {
  nlohmann::ordered_json j;
  // The ordered type keeps insertion order, so these assignments fix the key order that listeners
  // receive.
  j["event_type"] = event_type;
  j["model_id"] = optional_text(model_id);
  j["model_name"] = optional_text(model_name);
  j["error"] = optional_text(error);
  return j;
}

void emit_model_state_changed(platform::Shell& app, const ModelStateEvent& event) {
  try {
    app.emit(kModelStateChangedEvent, event.to_json());
  } catch (...) {
    // A window that cannot take the event changes nothing here.
  }
}

}  // namespace murvelle::transcription
