#pragma once
// The payloads of the typed events. Their JSON is compact with members in declared order;
// each type's identity is the one the type manifest gives it.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "ipc/events.hpp"
#include "ipc/generated/type_ids.hpp"
#include "records/history_entry.hpp"
#include "utils/result.hpp"

namespace murvelle::ipc {

// One history row added, changed, deleted or with its saved flag flipped. The wire object
// leads with "action"; "deleted" and "toggled" carry only the row id.
struct HistoryUpdatePayload {
  struct Added { history::HistoryEntry entry; };
  struct Updated { history::HistoryEntry entry; };
  struct Deleted { int64_t id = 0; };
  struct Toggled { int64_t id = 0; };
  std::variant<Added, Updated, Deleted, Toggled> change;

  static constexpr TypeId kTypeId = type_ids::HistoryUpdatePayload;
  nlohmann::ordered_json to_json() const;
};

// A complete snapshot of a streaming run's text: listeners replace what they show.
struct StreamTextEvent {
  std::string committed;  // only grows during a run
  std::string tentative;  // may still be rewritten

  static constexpr TypeId kTypeId = type_ids::StreamTextEvent;
  nlohmann::ordered_json to_json() const;
};

enum class StreamPhase : uint8_t { Listening, Working };
enum class StreamWorkKind : uint8_t { Transcribing, Polishing };

struct StreamPhaseEvent {
  StreamPhase phase = StreamPhase::Working;
  std::optional<StreamWorkKind> kind;  // written only when present

  static constexpr TypeId kTypeId = type_ids::StreamPhaseEvent;
  nlohmann::ordered_json to_json() const;
  // "kind" may be absent or null; an unknown name fails.
  static Result<StreamPhaseEvent> from_json(const nlohmann::ordered_json& value);
};

// The three typed events in registration order, for collect_typed_events.
std::vector<TypedEvent> typed_events();

}  // namespace murvelle::ipc
