/*
 * Filters a shell's recorded events by name and turns each matching JSON payload into a record,
 * keeping their order.
 */
#pragma once
// The "model-state-changed" events a fake shell has recorded, read back as records.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "managers/transcription/model_state_event.hpp"
#include "platform/fake/fake_shell.hpp"

namespace murvelle::testing {

// from indexes the full recording, other events included; a value past the end gives an empty
// list.
inline std::vector<transcription::ModelStateEvent> model_state_events(
    const platform::FakeShell& shell, std::size_t from = 0) {
  std::vector<transcription::ModelStateEvent> out;
  const auto all = shell.emitted();
  for (std::size_t i = from; i < all.size(); ++i) {
    const auto& e = all[i];
    if (e.event != transcription::kModelStateChangedEvent) continue;
    auto text = [&](const char* k) -> std::optional<std::string> {
      // A null becomes nullopt, but a missing key throws, so an incomplete payload fails the test.
      if (e.payload.at(k).is_null()) return std::nullopt;
      return e.payload.at(k).get<std::string>();
    };
    out.push_back({e.payload.at("event_type").get<std::string>(), text("model_id"),
                   text("model_name"), text("error")});
  }
  return out;
}

}  // namespace murvelle::testing
