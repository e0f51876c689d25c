// The contract's type descriptions against the real writers: each writer's compact JSON is
// pinned byte for byte in goldens.txt (which the UI also compiles against its generated
// types) and must match the description the type manifest gives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "catalog/model_info.hpp"
#include "commands/audio/audio_commands.hpp"
#include "ipc/generated/type_ids.hpp"
#include "ipc/payloads.hpp"
#include "ipc/type_collection.hpp"
#include "managers/audio/device_list.hpp"
#include "records/history_entry.hpp"
#include "platform/fake/fake_audio_devices.hpp"
#include "settings/app_settings.hpp"
#include "settings/json_text.hpp"

namespace murvelle::ipc {
namespace {

using Json = nlohmann::ordered_json;
using K = WireType::Kind;

// Shared by three history writers and by the checker tests below, so a changed value here changes
// several golden lines at once. Members not set keep the defaults of HistoryEntry, and those
// defaults are pinned too.
history::HistoryEntry dictated_entry() {
  history::HistoryEntry e;
  e.id = 3;
  e.file_name = "murvelle-1765800000.wav";
  e.timestamp = 1765800000;
  e.title = "December 15, 2026 at 12:00";
  e.transcription_text = "hello world";
  return e;
}

// Serves the settings records, which write themselves into a JsonText instead of building a JSON
// value. T needs a const write(JsonText&), and take() hands over the finished text.
template <class T>
std::string written(const T& record) {
  settings::JsonText out;
  record.write(out);
  return out.take();
}

std::string default_settings_text() {
  // The default interface language comes from the environment.
  ::setenv("LANGUAGE", "", 1);
  // With any of these left set, the pinned default_settings text would vary with the machine that
  // runs the test. The change is to the process environment and is not undone afterwards.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) ::unsetenv(name);
  return settings::get_default_settings().to_json_text();
}

// The type is kept as an expression for parse_wire_type, so it may be composite, as in
// list<AudioDevice>. The text is produced only when write is called, which lets the table be
// walked for its names alone.
struct Writer {
  std::string type;
  std::function<std::string()> write;
};

// The key is the first word of the matching line in goldens.txt and the type is the second.
// Neither may contain a space, because goldens() splits at the first two spaces. The map iterates
// in key order, so a fresh dump comes out sorted by name whatever the order of the entries here.
const std::map<std::string, Writer>& writers() {
  static const std::map<std::string, Writer> table{
      {"history_toggled", {"HistoryUpdatePayload", [] {
         return HistoryUpdatePayload{HistoryUpdatePayload::Toggled{12}}.to_json().dump();
       }}},
      {"history_deleted", {"HistoryUpdatePayload", [] {
         return HistoryUpdatePayload{HistoryUpdatePayload::Deleted{7}}.to_json().dump();
       }}},
      {"history_added", {"HistoryUpdatePayload", [] {
         return HistoryUpdatePayload{HistoryUpdatePayload::Added{dictated_entry()}}.to_json().dump();
       }}},
      {"history_updated", {"HistoryUpdatePayload", [] {
         // Fills in the members that dictated_entry() leaves at their defaults. Together with
         // history_added this pins both the unset and the set form of the post-processing members.
         auto e = dictated_entry();
         e.source = history::kSourceFile;
         e.saved = true;
         e.post_processed_text = "Hello, world.";
         e.post_process_prompt = "Fix punctuation: ${output}";
         e.post_process_requested = true;
         return HistoryUpdatePayload{HistoryUpdatePayload::Updated{e}}.to_json().dump();
       }}},
      {"history_entry", {"HistoryEntry", [] { return history::to_json_text(dictated_entry()); }}},
      {"stream_text_empty", {"StreamTextEvent", [] { return StreamTextEvent{}.to_json().dump(); }}},
      {"stream_text", {"StreamTextEvent", [] { return StreamTextEvent{"Hello", " wor"}.to_json().dump(); }}},
      {"stream_phase_polishing", {"StreamPhaseEvent", [] {
         return StreamPhaseEvent{StreamPhase::Working, StreamWorkKind::Polishing}.to_json().dump();
       }}},
      {"stream_phase_transcribing", {"StreamPhaseEvent", [] {
         return StreamPhaseEvent{StreamPhase::Working, StreamWorkKind::Transcribing}.to_json().dump();
       }}},
      {"model_source_url", {"ModelSource", [] {
         return catalog::to_json(catalog::ModelSource{catalog::UrlSource{"https://models.example/base.bin", std::nullopt}}).dump();
       }}},
      {"model_source_hub", {"ModelSource", [] {
         // A hub source is written with its revision. The checker test below refuses one that has
         // only repo_id, so the revision has to be in the text.
         return catalog::to_json(catalog::ModelSource{catalog::HuggingFaceSource{"org/parakeet-onnx", "main"}}).dump();
       }}},
      {"model_source_local", {"ModelSource", [] { return catalog::to_json(catalog::ModelSource{catalog::LocalSource{}}).dump(); }}},
      {"model_info", {"ModelInfo", [] {
         catalog::ModelInfo m;
         m.id = "parakeet-tdt-0.6b-v3";
         m.name = "Parakeet V3";
         m.description = "Fast and accurate";
         m.filename = "parakeet-tdt-0.6b-v3-int8";
         m.source = catalog::HuggingFaceSource{"org/parakeet-onnx", "main"};
         m.size_mb = 478;
         m.is_directory = true;
         m.engine_type = catalog::EngineType::Parakeet;
         // 0.75 and 0.5 are exact in binary, so widening the float to a double gives the same
         // short text. A score such as 0.1f would widen to 0.10000000149... and make the golden
         // line depend on how the writer prints floats.
         m.accuracy_score = 0.75f;
         m.speed_score = 0.5f;
         m.is_recommended = true;
         m.supported_languages = {"en", "de"};
         m.supports_language_selection = true;
         m.runnable = true;
         return catalog::to_json(m).dump();
       }}},
      {"audio_devices", {"list<AudioDevice>", [] {
         // The index is text even when it looks like a number: "0" here, while the checker test
         // below refuses a plain 0.
         return managers::audio::to_json({{"default", "Default", true}, {"0", "USB Mic", false}}).dump();
       }}},
      {"default_settings", {"AppSettings", default_settings_text}},
      {"llm_config", {"LlmConfig", [] {
         // The keywords and enabled members are left unset on purpose of coverage: a writer has to
         // emit optional members as well, so their defaults become part of the golden text.
         settings::LlmConfig c;
         c.id = "llm_1765800000000_abc";
         c.name = "Groq";
         c.provider_type = settings::LlmProviderType::Groq;
         c.endpoint = "https://api.groq.com/openai/v1/audio/transcriptions";
         c.model = "whisper-large-v3";
         c.prompt = "Transcribe.";
         return written(c);
       }}},
      {"llm_prompt", {"LLMPrompt", [] { return written(settings::LLMPrompt{"prompt_1", "Tidy", "Tidy: ${output}"}); }}},
      {"shortcut_binding", {"ShortcutBinding", [] {
         return written(settings::ShortcutBinding{"transcribe", "Transcribe", "Starts and stops", "ctrl+space", "alt+space"});
       }}},
      {"post_process_provider", {"PostProcessProvider", [] {
         // Values are matched to members by position, so reordering the members of the struct
         // changes what this line means. The same holds for the prompt and the shortcut binding
         // above.
         return written(settings::PostProcessProvider{"custom", "Custom", "http://localhost:11434/v1", true, std::nullopt, false});
       }}},
      {"microphone_permission", {"WindowsMicrophonePermissionStatus", [] {
         // Only the Apps switch is denied. If the command read another switch in its place, an
         // Allowed would appear there and the text would differ from the golden line.
         platform::FakeAudioDevices devices;
         devices.set_consent(platform::ConsentSwitch::Device, platform::PermissionAccess::Allowed);
         devices.set_consent(platform::ConsentSwitch::Apps, platform::PermissionAccess::Denied);
         devices.set_consent(platform::ConsentSwitch::DesktopApps, platform::PermissionAccess::Allowed);
         return commands::audio::get_windows_microphone_permission_status(devices).dump();
       }}},
  };
  return table;
}

// One line of goldens.txt after its name has been split off: the type expression, then the JSON
// text exactly as stored.
struct Golden {
  std::string type;
  std::string text;
};

// Reads lines of the form "name type json" and skips blank lines and those starting with '#'. If a
// name occurs twice, the later line replaces the earlier one. A file that cannot be opened gives
// an empty map, which then fails the comparison of names in the test below.
std::map<std::string, Golden> goldens() {
  std::ifstream in(MURVELLE_SOURCE_DIR "/tests/ipc/goldens.txt");
  std::map<std::string, Golden> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Only the first two spaces separate, so the JSON may contain more of them, as in "hello
    // world". For a line starting "llm_prompt LLMPrompt {", a is 10 and b is 20: the type is the 9
    // characters from 11 and the text starts at 21. Each line kept needs both spaces.
    const auto a = line.find(' ');
    const auto b = line.find(' ', a + 1);
    out[line.substr(0, a)] = {line.substr(a + 1, b - a - 1), line.substr(b + 1)};
  }
  return out;
}

TEST(ContractGoldens, EveryWriterGivesItsGoldenTextAndMatchesItsDescription) {
  // MURVELLE_WRITE_GOLDENS=FILE prints the current texts for review instead of comparing.
  if (const char* dump = std::getenv("MURVELLE_WRITE_GOLDENS")) {
    std::ofstream out(dump);
    // Uses the same "name type json" layout that goldens() reads. Comment lines of the existing
    // goldens.txt are not carried over into the output.
    for (const auto& [name, w] : writers()) out << name << ' ' << w.type << ' ' << w.write() << '\n';
    // The skip also returns from the test, so no comparison runs in this mode.
    GTEST_SKIP() << "written to " << dump;
  }
  const auto pinned = goldens();
  std::set<std::string> names;
  for (const auto& [name, g] : pinned) names.insert(name);
  std::set<std::string> produced;
  for (const auto& [name, w] : writers()) produced.insert(name);
  // Compares the names in both directions: a writer without a golden line fails, and so does a
  // golden line whose writer is gone.
  EXPECT_EQ(names, produced);
  // One collection serves the whole loop, so types entered for one writer are there for the next,
  // and each description is checked in the company of the others.
  TypeCollection types;
  for (const auto& [name, w] : writers()) {
    SCOPED_TRACE(name);
    auto it = pinned.find(name);
    // The missing name has already been reported by the set comparison. Going on to the next
    // writer avoids reading through the end iterator.
    if (it == pinned.end()) continue;
    EXPECT_EQ(it->second.type, w.type);
    // Written once and used for both checks, so the text compared with the golden line is the very
    // text that is checked against the description.
    const std::string text = w.write();
    EXPECT_EQ(text, it->second.text);
    auto type = parse_wire_type(types, w.type);
    // An assertion and not an expectation, since the next line dereferences the type. A type
    // expression that cannot be parsed therefore ends the test, and the remaining writers are not
    // checked.
    ASSERT_TRUE(type) << type.error();
    // Json is the ordered variant, so parsing keeps the members in the order written. The default
    // nlohmann::json sorts its keys, and check_wire could then no longer notice members out of
    // order.
    auto checked = check_wire(types, *type, Json::parse(text));
    EXPECT_TRUE(checked) << checked.error();
  }
}

TEST(ContractGoldens, DefaultSettingsHoldTheSixtySixMembersInDeclaredOrder) {
  const Json settings = Json::parse(default_settings_text());
  TypeCollection types;
  ASSERT_TRUE(parse_wire_type(types, "AppSettings"));
  // A reference into the collection, so types has to outlive it. The find succeeds because parsing
  // "AppSettings" has just entered its description.
  const auto& fields = std::get<RecordBody>(types.find(type_ids::AppSettings)->body).fields;
  ASSERT_EQ(fields.size(), 66u);
  // Must stop the test on a mismatch: the loop below indexes fields once for each member of the
  // settings, and surplus members would run past the end.
  ASSERT_EQ(settings.size(), 66u);
  size_t i = 0;
  // Compares by position, not by lookup, so two exchanged members fail even though both exist. A
  // new setting has to go at the same place in the writer and in the description, and both counts
  // above have to be raised.
  for (const auto& [key, value] : settings.items()) EXPECT_EQ(key, fields[i++].key);
  EXPECT_EQ(fields.front().key, "settings_schema_version");
  EXPECT_EQ(fields.back().key, "overlay_style");
}

// The checker itself: what a writer may not do, and what a reader accepts.
TEST(WireCheck, RefusesWhatAWriterMustNotEmitAndAcceptsWhatAReaderMay) {
  TypeCollection types;
  const auto entry = *parse_wire_type(types, "HistoryEntry");
  const auto config = *parse_wire_type(types, "LlmConfig");
  const auto provider = *parse_wire_type(types, "PostProcessProvider");
  const auto phase = *parse_wire_type(types, "StreamPhaseEvent");
  const auto source = *parse_wire_type(types, "ModelSource");
  const auto device = *parse_wire_type(types, "AudioDevice");
  const Json full_entry = Json::parse(history::to_json_text(dictated_entry()));
  // Only the null member is dropped; the others keep their order. A reader might treat null and
  // absent alike, but a writer has to emit the null.
  Json no_null = full_entry;
  no_null.erase("post_process_prompt");
  Json extra = full_entry;
  extra["rating"] = 5;
  // Holds the same members and values as full_entry with file_name first and id second. Nothing
  // but the order is wrong, so a refusal can only come from the order check.
  Json swapped = Json::object();
  for (const char* k : {"file_name", "id"}) swapped[k] = full_entry[k];
  for (auto it = full_entry.begin(); it != full_entry.end(); ++it)
    if (!swapped.contains(it.key())) swapped[it.key()] = it.value();
  Json mistyped = full_entry;
  mistyped["saved"] = 0;
  // Leaves out provider_type, keywords and enabled, the three members a reader may do without. The
  // same value is used twice below: accepted as read, refused as a writer's output.
  const Json lean_config = Json::parse(
      R"({"id":"a","name":"b","endpoint":"c","api_key":"","model":"m","prompt":"p"})");
  Json no_id = lean_config;
  no_id.erase("id");
  // The as_read flag chooses the rule set: true for input, where optional members may be absent,
  // false for a writer's output. The ok flag is the expected verdict, and what names the case in a
  // failure message.
  struct Case {
    const char* what;
    WireType type;
    Json value;
    bool as_read;
    bool ok;
  } cases[] = {
      {"entry as written", entry, full_entry, false, true},
      {"a nullable member left out", entry, no_null, false, false},
      {"an undeclared member", entry, extra, false, false},
      {"members out of order", entry, swapped, false, false},
      {"a mistyped member", entry, mistyped, false, false},
      {"config without its three optional members, read", config, lean_config, true, true},
      {"the same, as a writer's output", config, lean_config, false, false},
      {"config without id, read", config, no_id, true, false},
      {"keywords as a list", config, Json::parse(R"({"id":"a","name":"b","endpoint":"c","api_key":"","model":"m","prompt":"p","keywords":["x"]})"), true, false},
      {"provider with only the required members, read", provider, Json::parse(R"({"id":"x","label":"X","base_url":"u"})"), true, true},
      {"provider without base_url, read", provider, Json::parse(R"({"id":"x","label":"X"})"), true, false},
      {"phase without kind", phase, Json::parse(R"({"phase":"working"})"), true, true},
      {"phase with null kind", phase, Json::parse(R"({"phase":"working","kind":null})"), true, true},
      {"phase with an unknown kind", phase, Json::parse(R"({"phase":"working","kind":"napping"})"), true, false},
      {"local source as an object", source, Json::parse(R"({"Local":{}})"), false, false},
      {"hub source without revision", source, Json::parse(R"({"HuggingFace":{"repo_id":"r"}})"), false, false},
      {"device index as a number", device, Json::parse(R"({"index":0,"name":"n","is_default":false})"), false, false},
  };
  for (const auto& c : cases) {
    auto r = check_wire(types, c.type, c.value, c.as_read);
    // Compares the verdict only. When a case is refused against expectation, the checker's own
    // reason is appended to the name of the case.
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.what << (r ? "" : ": " + r.error());
  }
}

TEST(WireReaders, OptionalMembersTakeTheirDefaultsAndRequiredOnesFail) {
  auto lean = settings::LlmConfig::deserialize(nlohmann::json::parse(
      R"({"id":"a","name":"b","endpoint":"c","api_key":"","model":"m","prompt":"p"})"));
  ASSERT_TRUE(lean) << lean.error();
  // These three defaults are the reader's side of the lean config that the checker accepts above.
  // The description says the members may be absent, and this fixes what they then become.
  EXPECT_EQ(lean->provider_type, settings::LlmProviderType::Gemini);
  EXPECT_EQ(lean->keywords, "");
  EXPECT_TRUE(lean->enabled);
  // The same text without id. The deserializer has to report an error here instead of filling in a
  // default.
  EXPECT_FALSE(settings::LlmConfig::deserialize(nlohmann::json::parse(
      R"({"name":"b","endpoint":"c","api_key":"","model":"m","prompt":"p"})")));

  auto phase = StreamPhaseEvent::from_json(Json::parse(R"({"phase":"working"})"));
  ASSERT_TRUE(phase) << phase.error();
  EXPECT_EQ(phase->phase, StreamPhase::Working);
  EXPECT_FALSE(phase->kind);
  // A null kind and an absent kind both end as no value, so a sender may use either form.
  auto null_kind = StreamPhaseEvent::from_json(Json::parse(R"({"phase":"listening","kind":null})"));
  ASSERT_TRUE(null_kind);
  EXPECT_FALSE(null_kind->kind);
  EXPECT_FALSE(StreamPhaseEvent::from_json(Json::parse(R"({"kind":"polishing"})")));
  // The spelling is exact: "working" was accepted above and the capitalized form is refused.
  EXPECT_FALSE(StreamPhaseEvent::from_json(Json::parse(R"({"phase":"Working"})")));
}

TEST(TypeCollection, EachTypeIsEnteredOnceWhoeverReachesItFirst) {
  // Each round starts from a fresh collection and a different first type. Shared types are thus
  // entered sometimes through BindingResponse or on their own, and sometimes through AppSettings,
  // and the result has to be the same.
  for (const char* first : {"BindingResponse", "LlmConfig", "LLMPrompt", "AppSettings"}) {
    SCOPED_TRACE(first);
    TypeCollection types;
    ASSERT_TRUE(parse_wire_type(types, first));
    const auto a = *parse_wire_type(types, "AppSettings");
    const size_t after_settings = types.size();
    const auto b = *parse_wire_type(types, "AppSettings");
    ASSERT_TRUE(parse_wire_type(types, "BindingResponse"));
    EXPECT_EQ(a.named, b.named);
    // Parsing AppSettings again must add nothing. BindingResponse then adds just itself, because
    // what it refers to is already there. With LlmConfig first the size grows by 1; with
    // BindingResponse first it was counted in after_settings and the growth is 0.
    EXPECT_EQ(types.size(), after_settings + (std::string(first) == "BindingResponse" ? 0 : 1));
    std::map<std::string_view, int> per_name;
    // Counts by name and not by identity, so two different identities sharing a name would also be
    // caught.
    for (const auto& id : types.order()) ++per_name[id.name];
    for (const auto& [name, count] : per_name) EXPECT_EQ(count, 1) << name;
    for (const char* shared : {"ShortcutBinding", "LlmConfig", "LlmProviderType", "LLMPrompt"})
      EXPECT_TRUE(types.find(shared)) << shared;
  }
}

TEST(TypeCollection, AReservedIdentityResolvesToAReferenceWithoutBuilding) {
  TypeCollection types;
  // Reserving enters the identity without a body. A reference can then be taken before the
  // description exists, and the parse below must return that reference instead of building the
  // type.
  ASSERT_TRUE(types.reserve(type_ids::ShortcutBinding));
  const auto ref = *parse_wire_type(types, "ShortcutBinding");
  EXPECT_EQ(ref.kind, K::Named);
  EXPECT_EQ(ref.named, type_ids::ShortcutBinding);
  // The two lookups differ for a reserved type: contains() already says yes while find() still
  // gives a null pointer. Code that needs the body has to test the result of find().
  EXPECT_TRUE(types.contains(type_ids::ShortcutBinding));
  EXPECT_EQ(types.find(type_ids::ShortcutBinding), nullptr);  // still the placeholder
}

TEST(TypeCollection, SettingsDescriptionNamesItsMapsAndWidths) {
  TypeCollection types;
  ASSERT_TRUE(parse_wire_type(types, "AppSettings"));
  const auto& fields = std::get<RecordBody>(types.find(type_ids::AppSettings)->body).fields;
  std::map<std::string, WireType> by_key;
  for (const auto& f : fields) {
    // Every member of the settings is optional for a reader, so a stored settings text that lacks
    // some of them still fits the description.
    EXPECT_TRUE(f.optional) << f.key;
    by_key[f.key] = f.type;
  }
  EXPECT_EQ(by_key["post_process_api_keys"].kind, K::Named);
  // The API keys go through a named type whose body is a map, whereas post_process_models below is
  // a plain map written in place, with no name of its own.
  EXPECT_EQ(by_key["post_process_api_keys"].named, type_ids::SecretMap);
  EXPECT_TRUE(std::holds_alternative<MapBody>(types.find(type_ids::SecretMap)->body));
  EXPECT_EQ(by_key["post_process_models"].kind, K::Map);
  EXPECT_EQ(by_key["post_process_models"].inner->kind, K::String);
  // Collects all members of this width instead of looking only at history_limit, so a second
  // member that becomes Usize fails as well.
  std::vector<std::string> usize;
  for (const auto& f : fields)
    if (f.type.kind == K::Usize) usize.push_back(f.key);
  EXPECT_EQ(usize, std::vector<std::string>{"history_limit"});
  const auto& retention = std::get<EnumBody>(types.find(type_ids::RecordingRetentionPeriod)->body);
  std::vector<std::string> names;
  for (const auto& v : retention.variants) names.push_back(v.name);
  // These are the names as they stand in the description, and comparing vectors makes their order
  // count too.
  EXPECT_EQ(names, (std::vector<std::string>{"never", "preserve_limit", "days3", "weeks2", "months3"}));
  const auto& keyboard = std::get<EnumBody>(types.find(type_ids::KeyboardImplementation)->body);
  EXPECT_EQ(keyboard.variants.front().name, "shell_shortcuts");
}

TEST(CommandTypes, EveryCommandIsDescribedAndTheEventsFollowByName) {
  ContractBuilder b;
  collect_command_types(b);
  // The count is pinned, so adding or removing a command means changing this number as well.
  ASSERT_EQ(b.commands.size(), 127u);
  // Holds pointers into b.commands, so nothing may be added to that vector while the map is in
  // use.
  std::map<std::string, const CommandDescription*> by_name;
  for (const auto& c : b.commands) by_name[c.name] = &c;
  for (const char* name : {"get_app_settings", "get_default_settings"}) {
    EXPECT_EQ(by_name[name]->result.named, type_ids::AppSettings) << name;
    EXPECT_TRUE(by_name[name]->fallible);
  }
  const auto* permission = by_name["get_windows_microphone_permission_status"];
  EXPECT_TRUE(permission->args.empty());
  EXPECT_FALSE(permission->fallible);
  const auto& status = std::get<RecordBody>(b.types.find(type_ids::WindowsMicrophonePermissionStatus)->body);
  // Starts at 1 because only the fields after the first are expected to have the PermissionAccess
  // type.
  for (size_t i = 1; i < status.fields.size(); ++i) EXPECT_EQ(status.fields[i].type.named, type_ids::PermissionAccess);
  EXPECT_EQ(by_name["add_llm_config"]->args.at(0).type.named, type_ids::LlmConfig);
  // Argument names are described in camel case, the form in which the dispatcher looks them up, as
  // with bindingId.
  EXPECT_EQ(by_name["run_keyboard_diagnostic"]->args.at(0).name, "durationSecs");
  // An assertion because the lines below index three events. Their positions follow the
  // alphabetical order of the names, so a new event may shift the ones after it.
  ASSERT_EQ(b.events.size(), 3u);
  EXPECT_EQ(b.events[0].first, "history-update-payload");
  EXPECT_EQ(b.events[1].first, "stream-phase-event");
  EXPECT_EQ(b.events[2].first, "stream-text-event");
  EXPECT_EQ(b.events[1].second.named, type_ids::StreamPhaseEvent);
  // Everything a command or event reaches is finished, and the identities are distinct.
  std::set<uint64_t> hashes;
  for (const auto& id : b.types.order()) {
    // A null here would mean an identity that was reserved and whose body did not follow, the
    // state shown in the reservation test above.
    EXPECT_NE(b.types.find(id), nullptr) << id.name;
    // insert() gives false for a hash that is already in the set, so two types with equal hashes
    // fail at the second one, by name.
    EXPECT_TRUE(hashes.insert(id.hash).second) << id.name;
  }
}

}  // namespace
}  // namespace murvelle::ipc
