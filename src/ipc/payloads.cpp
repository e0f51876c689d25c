/*
 * Builds the JSON of the typed events, reads a phase event back and lists the events for
 * registration. emit calls to_json on the payload it is given, and ordered_json keeps members in
 * the order they are assigned, so reordering assignments here changes the wire form.
 */
#include "ipc/payloads.hpp"

namespace murvelle::ipc {
namespace {

using Json = nlohmann::ordered_json;

// Merges several lambdas into one callable, so std::visit picks the one for the alternative held;
// a new alternative without a lambda fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Any phase other than Listening comes out as "working", so a new enumerator needs its own branch
// here.
const char* phase_name(StreamPhase p) { return p == StreamPhase::Listening ? "listening" : "working"; }
const char* kind_name(StreamWorkKind k) { return k == StreamWorkKind::Transcribing ? "transcribing" : "polishing"; }

}  // namespace

Json HistoryUpdatePayload::to_json() const {
  Json out;
  std::visit(Overload{
                 [&](const Added& a) {
                   out["action"] = "added";
                   out["entry"] = history::to_json(a.entry);
                 },
                 [&](const Updated& u) {
                   out["action"] = "updated";
                   out["entry"] = history::to_json(u.entry);
                 },
                 [&](const Deleted& d) {
                   out["action"] = "deleted";
                   out["id"] = d.id;
                 },
                 [&](const Toggled& t) {
                   out["action"] = "toggled";
                   out["id"] = t.id;
                 },
             },
             change);
  return out;
}

Json StreamTextEvent::to_json() const {
  Json out;
  out["committed"] = committed;
  out["tentative"] = tentative;
  return out;
}

Json StreamPhaseEvent::to_json() const {
  Json out;
  out["phase"] = phase_name(phase);
  if (kind) out["kind"] = kind_name(*kind);
  return out;
}

Result<StreamPhaseEvent> StreamPhaseEvent::from_json(const Json& value) {
  if (!value.is_object()) return fail("invalid type: expected struct StreamPhaseEvent");
  const auto phase = value.find("phase");
  if (phase == value.end()) return fail("missing field `phase`");
  StreamPhaseEvent out;
  // A value that is not a string equals neither name and ends in the unknown-variant error; dump
  // keeps the JSON quoting, so "idle" is reported with its quotes.
  if (*phase == "listening")
    out.phase = StreamPhase::Listening;
  else if (*phase == "working")
    out.phase = StreamPhase::Working;
  else
    return fail("unknown variant " + phase->dump() + ", expected `listening` or `working`");
  const auto kind = value.find("kind");
  if (kind == value.end() || kind->is_null()) return out;
  if (*kind == "transcribing")
    out.kind = StreamWorkKind::Transcribing;
  else if (*kind == "polishing")
    out.kind = StreamWorkKind::Polishing;
  else
    return fail("unknown variant " + kind->dump() + ", expected `transcribing` or `polishing`");
  return out;
}

// Copies the names out of kTypedEvents into owned strings, keeping the table's order.
std::vector<TypedEvent> typed_events() {
  std::vector<TypedEvent> out;
  for (const auto& e : kTypedEvents) out.push_back(TypedEvent{std::string(e.name), e.payload});
  return out;
}

}  // namespace murvelle::ipc
