#pragma once
// The "model-state-changed" event that tells every window about loads and unloads.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"

namespace murvelle::transcription {

inline constexpr const char* kModelStateChangedEvent = "model-state-changed";

struct ModelStateEvent {
  std::string event_type;  // "loading_started", "loading_completed", "loading_failed", "unloaded", "selection_changed"
  std::optional<std::string> model_id;
  std::optional<std::string> model_name;
  std::optional<std::string> error;

  // {"event_type":..,"model_id":..,"model_name":..,"error":..}, absent values as null.
  nlohmann::ordered_json to_json() const;
  bool operator==(const ModelStateEvent&) const = default;
};

// Sends the event to every window; the caller may ignore the outcome.
void emit_model_state_changed(platform::Shell& app, const ModelStateEvent& event);

}  // namespace murvelle::transcription
