/*
 * Pins the exact stored form of the application settings: which JSON the reader takes, the wording
 * of each refusal tested, and the text that is written back. A record goes in through
 * AppSettings::deserialize and comes out in three ways: serialize gives a JSON value with sorted
 * keys, to_json_text gives compact text in declaration order, and debug_text gives a diagnostic
 * form with keys redacted. The decode and encode tests share one list of field names as their
 * reference order. Each test builds its own record, so they need no order among themselves, though
 * the language test changes environment variables of the process.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "settings/app_settings.hpp"

namespace murvelle::settings {
namespace {

using Json = nlohmann::json;

// The declaration order of the 66 fields. It gives the meaning of each position in the array form
// and the key order of the reply text, so a new field has to be entered here at the place where
// the record declares it, and the length 67 in the array test moves with it.
const std::vector<std::string> kFieldOrder{
    "settings_schema_version", "bindings", "push_to_talk", "audio_feedback", "audio_feedback_volume",
    "sound_theme", "start_hidden", "autostart_enabled", "update_checks_enabled", "show_whats_new_on_update",
    "whats_new_last_seen_version", "selected_model", "onboarding_completed", "always_on_microphone",
    "selected_microphone", "selected_channel", "clamshell_microphone", "selected_output_device",
    "translate_to_english", "selected_language", "overlay_position", "debug_mode", "log_level",
    "custom_words", "model_unload_timeout", "word_correction_threshold", "history_limit",
    "recording_retention_period", "paste_method", "clipboard_handling", "auto_submit", "auto_submit_key",
    "post_process_enabled", "post_process_provider_id", "post_process_providers", "post_process_api_keys",
    "post_process_models", "post_process_prompts", "post_process_selected_prompt_id",
    "mute_while_recording", "append_trailing_space", "app_language", "theme", "experimental_enabled",
    "lazy_stream_close", "keyboard_implementation", "show_tray_icon", "paste_delay_ms",
    "transcription_source", "api_key", "api_endpoint", "api_model", "api_prompt", "llm_configs",
    "paste_delay_after_ms", "reliable_paste", "typing_tool", "external_script_path",
    "filler_word_removal_enabled", "custom_filler_words", "transcribe_accelerator", "ort_accelerator",
    "transcribe_gpu_device", "extra_recording_buffer_ms", "vad_enabled", "overlay_style"};

// Every enumeration: its stored names in variant order, read back from both accepted
// forms, written back by name, and listed in the unknown-name error.
template <class E>
void check_enum(const char* key, std::vector<std::string> names, const std::string& list) {
  // The index is cast straight to the enumeration, so the variants must count up from zero without
  // gaps and the names must stand in the same order. With the sound themes, index 1 has to be
  // `pop` in both directions.
  for (size_t i = 0; i < names.size(); ++i) {
    auto v = static_cast<E>(i);
    EXPECT_EQ(to_string(v), names[i]) << key;
    EXPECT_EQ(from_json<E>(Json(names[i])), v) << key << " " << names[i];
    // The log level has a reader of its own that takes a name or a number and refuses a map, so
    // the {"name": null} form is checked for the other enumerations only.
    if constexpr (!std::is_same_v<E, LogLevel>) {
      EXPECT_EQ(from_json<E>(Json{{names[i], nullptr}}), v) << key;
    }
  }
  // The capital letter matters little here, since no enumeration has such a name. The message
  // quotes the input unchanged, then the accepted names.
  auto bad = from_json<E>(Json("Bogus"));
  // Ends this helper before error() is read from a result that holds a value; the calling test
  // goes on with its next enumeration.
  ASSERT_FALSE(bad) << key;
  EXPECT_EQ(bad.error(), "unknown variant `Bogus`, expected " + list) << key;
}

// The expected list is passed apart from the names because its wording depends on their number:
// two names read "`a` or `b`", three or more read "one of" and a comma list.
TEST(SettingsEnums, StoredNamesAndAcceptedForms) {
  check_enum<SoundTheme>("sound_theme", {"marimba", "pop", "custom"}, "one of `marimba`, `pop`, `custom`");
  // `none` stands in the error list but not among the names to round-trip: it is accepted when
  // read, yet becomes bottom and is written back as "bottom".
  check_enum<OverlayPosition>("overlay_position", {"top", "bottom"}, "one of `top`, `bottom`, `none`");
  // Names only. The numeric form counts from 1, one more than the variant index, so 3 is info
  // (index 2) and 5 is error (index 4); the decode table below covers it.
  check_enum<LogLevel>("log_level", {"trace", "debug", "info", "warn", "error"},
                       "one of `trace`, `debug`, `info`, `warn`, `error`");
  check_enum<ModelUnloadTimeout>(
      "model_unload_timeout", {"never", "immediately", "min2", "min5", "min10", "min15", "hour1", "sec15"},
      "one of `never`, `immediately`, `min2`, `min5`, `min10`, `min15`, `hour1`, `sec15`");
  check_enum<RecordingRetentionPeriod>("recording_retention_period",
                                       {"never", "preserve_limit", "days3", "weeks2", "months3"},
                                       "one of `never`, `preserve_limit`, `days3`, `weeks2`, `months3`");
  check_enum<PasteMethod>(
      "paste_method", {"ctrl_v", "direct", "none", "shift_insert", "ctrl_shift_v", "external_script"},
      "one of `ctrl_v`, `direct`, `none`, `shift_insert`, `ctrl_shift_v`, `external_script`");
  check_enum<ClipboardHandling>("clipboard_handling", {"dont_modify", "copy_to_clipboard"},
                                "`dont_modify` or `copy_to_clipboard`");
  check_enum<AutoSubmitKey>("auto_submit_key", {"enter", "ctrl_enter", "cmd_enter"},
                            "one of `enter`, `ctrl_enter`, `cmd_enter`");
  check_enum<Theme>("theme", {"system", "light", "dark"}, "one of `system`, `light`, `dark`");
  check_enum<KeyboardImplementation>("keyboard_implementation", {"shell_shortcuts", "tovik_keys"},
                                     "`shell_shortcuts` or `tovik_keys`");
  check_enum<TranscriptionSource>("transcription_source", {"local", "api"}, "`local` or `api`");
  check_enum<TypingTool>("typing_tool", {"auto", "wtype", "kwtype", "dotool", "ydotool", "xdotool"},
                         "one of `auto`, `wtype`, `kwtype`, `dotool`, `ydotool`, `xdotool`");
  check_enum<TranscribeAcceleratorSetting>("transcribe_accelerator", {"auto", "cpu", "gpu"},
                                           "one of `auto`, `cpu`, `gpu`");
  check_enum<OrtAcceleratorSetting>("ort_accelerator", {"auto", "cpu", "cuda", "directml", "rocm"},
                                    "one of `auto`, `cpu`, `cuda`, `directml`, `rocm`");
  check_enum<OverlayStyle>("overlay_style", {"none", "minimal", "live"}, "one of `none`, `minimal`, `live`");
  check_enum<LlmProviderType>(
      "provider_type",
      {"gemini", "gemini_live", "groq", "whisper", "elevenlabs", "deepgram", "assemblyai", "custom"},
      "one of `gemini`, `gemini_live`, `groq`, `whisper`, `elevenlabs`, `deepgram`, `assemblyai`, `custom`");
}

// One key of the settings object decoded on its own: "=" and the value as the record
// writes it back (sorted value form), or the decode error.
std::string decode_key(const std::string& key, const std::string& value_text) {
  // An object with a single key is enough, as absent keys take their fallback values. An error can
  // therefore only come from the value under test.
  auto r = AppSettings::deserialize(Json{{key, Json::parse(value_text)}});
  if (!r) return r.error();
  // The leading "=" keeps a decoded value apart from an error message, so one expected string per
  // case covers both outcomes.
  return "=" + r->serialize()[key].dump();
}

// Runs each value through the whole record instead of calling a reader directly, so the table also
// covers which reader a field is bound to: the same -1 is refused as usize for history_limit and
// as u16 for selected_channel.
TEST(SettingsDecode, ValueReadersAcceptAndRefuseExactly) {
  struct Case {
    const char* key;
    // JSON source text, parsed before decoding, so a string value carries its own quotes: R"("x")"
    // is the string x, while "null" is the null value.
    const char* value;
    const char* expected;
  };
  // Floating fields take integers, but integer fields refuse 5.0 even though it is whole. The
  // volume is held in single precision, so 0.8 comes back as 0.800000011920929. A wrong kind says
  // "invalid type", a right kind out of range says "invalid value": 65536 is one past the u16
  // limit. In array records the reported length is where a required element is missing: ["c","n"]
  // gives 3, not 2, because provider_type, third in order, has a default and endpoint is the first
  // real gap. A bad value is reported before a missing field, as the provider type "Gemini" shows.
  const Case cases[] = {
      // plain kinds
      {"push_to_talk", "null", "invalid type: null, expected a boolean"},
      {"push_to_talk", R"("yes")", R"(invalid type: string "yes", expected a boolean)"},
      {"selected_microphone", "null", "=null"},
      {"selected_microphone", R"("")", R"(="")"},
      {"selected_language", "5", "invalid type: integer `5`, expected a string"},
      {"audio_feedback_volume", "1", "=1.0"},
      {"audio_feedback_volume", "0.8", "=0.800000011920929"},
      {"audio_feedback_volume", "null", "invalid type: null, expected f32"},
      {"word_correction_threshold", "0", "=0.0"},
      {"word_correction_threshold", R"("x")", R"(invalid type: string "x", expected f64)"},
      {"history_limit", "-1", "invalid value: integer `-1`, expected usize"},
      {"history_limit", "5.0", "invalid type: floating point `5.0`, expected usize"},
      {"settings_schema_version", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"settings_schema_version", "null", "invalid type: null, expected u32"},
      {"paste_delay_ms", "60.5", "invalid type: floating point `60.5`, expected u64"},
      {"paste_delay_ms", "-1", "invalid value: integer `-1`, expected u64"},
      {"extra_recording_buffer_ms", "18446744073709551615", "=18446744073709551615"},
      {"selected_channel", "65536", "invalid value: integer `65536`, expected u16"},
      {"selected_channel", "-1", "invalid value: integer `-1`, expected u16"},
      {"selected_channel", "1.0", "invalid type: floating point `1.0`, expected u16"},
      {"selected_channel", "1", "=1"},
      {"custom_words", R"(["a",1])", "invalid type: integer `1`, expected a string"},
      {"custom_words", R"("a")", R"(invalid type: string "a", expected a sequence)"},
      {"custom_filler_words", "[]", "=[]"},
      {"custom_filler_words", "null", "=null"},
      {"post_process_models", R"({"openai":null})", "invalid type: null, expected a string"},
      {"post_process_api_keys", "[]", "invalid type: sequence, expected a map"},
      // enumerations
      {"sound_theme", R"({"pop":null})", R"(="pop")"},
      {"sound_theme", R"({"pop":1})", "invalid type: integer `1`, expected unit"},
      {"sound_theme", "{}", "invalid value: map, expected map with a single key"},
      {"theme", R"({"light":null,"dark":null})", "invalid value: map, expected map with a single key"},
      {"theme", R"({"bogus":1})", "unknown variant `bogus`, expected one of `system`, `light`, `dark`"},
      {"sound_theme", R"("Pop")", "unknown variant `Pop`, expected one of `marimba`, `pop`, `custom`"},
      {"clipboard_handling", "true", "invalid type: boolean `true`, expected string or map"},
      {"paste_method", "null", "invalid type: null, expected string or map"},
      {"transcription_source", R"("cloud")", "unknown variant `cloud`, expected `local` or `api`"},
      {"overlay_position", R"("none")", R"(="bottom")"},
      {"overlay_position", R"("Top")", "unknown variant `Top`, expected one of `top`, `bottom`, `none`"},
      {"log_level", R"("DEBUG")", R"(="debug")"},
      {"log_level", R"("Info")", R"(="info")"},
      {"log_level", "3", R"(="info")"},
      {"log_level", "5", R"(="error")"},
      {"log_level", "0", "invalid value: integer `0`, expected 1-5"},
      {"log_level", "6", "invalid value: integer `6`, expected 1-5"},
      {"log_level", "-1", "invalid type: integer `-1`, expected a string or integer representing log level"},
      {"log_level", "2.0",
       "invalid type: floating point `2.0`, expected a string or integer representing log level"},
      {"log_level", R"({"debug":null})", "invalid type: map, expected a string or integer representing log level"},
      {"log_level", R"("Verbose")",
       "unknown variant `Verbose`, expected one of `trace`, `debug`, `info`, `warn`, `error`"},
      {"transcribe_gpu_device", "1", "=null"},
      {"transcribe_gpu_device", "2.5", "=null"},
      {"transcribe_gpu_device", "-1", "=null"},
      {"transcribe_gpu_device", R"("2")", R"(="2")"},
      {"transcribe_gpu_device", "true", "transcribe GPU device must be a string, integer, or null"},
      {"transcribe_gpu_device", "[]", "transcribe GPU device must be a string, integer, or null"},
      // records and their containers
      {"bindings", "[]", "invalid type: sequence, expected a map"},
      {"bindings", R"({"x":["i","n","d","k","c"]})",
       R"(={"x":{"current_binding":"c","default_binding":"k","description":"d","id":"i","name":"n"}})"},
      {"bindings", R"({"x":["i","n","d","k"]})",
       "invalid length 4, expected struct ShortcutBinding with 5 elements"},
      {"bindings", R"({"x":["i","n","d","k","c","extra"]})", "invalid length 6, expected fewer elements in array"},
      {"bindings", R"({"x":{"id":"i","name":"n","default_binding":"k","current_binding":"c","z":1}})",
       "missing field `description`"},
      {"post_process_providers", R"([{"id":"a","label":"b","base_url":"c","unknown":[1]}])",
       R"(=[{"allow_base_url_edit":false,"base_url":"c","id":"a","label":"b","models_endpoint":null,"supports_structured_output":false}])"},
      {"post_process_providers", R"([["a","b","c"]])",
       R"(=[{"allow_base_url_edit":false,"base_url":"c","id":"a","label":"b","models_endpoint":null,"supports_structured_output":false}])"},
      {"post_process_providers", R"([["a","b"]])",
       "invalid length 2, expected struct PostProcessProvider with 6 elements"},
      {"post_process_providers", R"([["a","b","c",true,null,true,7]])",
       "invalid length 7, expected fewer elements in array"},
      {"post_process_prompts", R"([{"id":"p"}])", "missing field `name`"},
      {"post_process_prompts", "[5]", "invalid type: integer `5`, expected struct LLMPrompt"},
      {"post_process_prompts", "{}", "invalid type: map, expected a sequence"},
      {"llm_configs",
       R"([{"id":"c","name":"n","endpoint":"e","api_key":"","model":"m","prompt":"p"}])",
       R"(=[{"api_key":"","enabled":true,"endpoint":"e","id":"c","keywords":"","model":"m","name":"n","prompt":"p","provider_type":"gemini"}])"},
      {"llm_configs", R"([["c","n"]])", "invalid length 3, expected struct LlmConfig with 9 elements"},
      {"llm_configs",
       R"([{"id":"c","name":"n","endpoint":"e","api_key":"","model":"m","prompt":"p","keywords":null}])",
       "invalid type: null, expected a string"},
      {"llm_configs",
       R"([{"id":"c","name":"n","endpoint":"e","api_key":"","model":"m","prompt":"p","enabled":"yes"}])",
       R"(invalid type: string "yes", expected a boolean)"},
      {"llm_configs",
       R"([{"id":"c","name":"n","endpoint":"e","api_key":"","model":"m","prompt":"p"},{"id":"d","name":"n","endpoint":"e","model":"m","prompt":"p"}])",
       "missing field `api_key`"},
      {"llm_configs", R"([{"id":"c","name":"n","provider_type":"Gemini"}])",
       "unknown variant `Gemini`, expected one of `gemini`, `gemini_live`, `groq`, `whisper`, `elevenlabs`, "
       "`deepgram`, `assemblyai`, `custom`"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the key and input
  // are printed since the rows share this line.
  for (const auto& c : cases) EXPECT_EQ(decode_key(c.key, c.value), c.expected) << c.key << " = " << c.value;
}

// Covers what a single key can't show: absent keys, unknown keys, and which of two errors wins.
TEST(SettingsDecode, ObjectFormAbsentUnknownAndOrder) {
  auto expected = get_default_settings();
  expected.bindings.clear();  // absent bindings: the loader adds the built-in ones
  for (const char* text : {"{}", R"({"unknown":1,"Push_To_Talk":"x","push-to-talk":"x"})"}) {
    // Key names match exactly, including case and underscores. "Push_To_Talk" and "push-to-talk"
    // hold strings, which the boolean field would refuse, so a successful decode shows that they
    // were ignored.
    auto r = AppSettings::deserialize(Json::parse(text));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, expected) << text;
  }
  // The first bad value in key order decides the error.
  auto r = AppSettings::deserialize(Json::parse(R"({"vad_enabled":1,"audio_feedback":"x"})"));
  // The parsed object keeps its keys sorted, so audio_feedback is met before vad_enabled although
  // it is written second. Were the written order used, the message would name integer `1`.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), R"(invalid type: string "x", expected a boolean)");
  // Own providers without keys get key and model entries for the built-in ids only.
  r = AppSettings::deserialize(Json::parse(R"({"post_process_providers":[["mine","Mine","http://x"]]})"));
  ASSERT_TRUE(r);
  // The own provider "mine" has no key entry after decoding, so code that looks up a key by
  // provider id can't assume that one exists.
  EXPECT_EQ(r->post_process_api_keys, default_post_process_api_keys());
  // A stored provider list replaces the built-in one and is not merged with it; adding missing
  // built-in providers is the work of ensure_post_process_defaults.
  EXPECT_EQ(r->post_process_providers.size(), 1u);

  // A root that is neither object nor array is refused as a whole, with the record named as the
  // expected type.
  r = AppSettings::deserialize(Json("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), R"(invalid type: string "x", expected struct AppSettings)");
}

// The two changed fields lie far apart, selected_model at position 12 and overlay_style at
// position 66, the last, so a reader that slips by one position can't return an equal record.
TEST(SettingsDecode, ArrayFormIsPositional) {
  auto record = get_default_settings();
  record.selected_model = "tiny";
  record.overlay_style = OverlayStyle::Minimal;
  Json ordered = Json::array();
  auto value = record.serialize();
  // The value form is sorted by key, so its own order is no use for a positional array; each value
  // is fetched by name in declaration order.
  for (const auto& key : kFieldOrder) ordered.push_back(value[key]);
  auto r = AppSettings::deserialize(ordered);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, record);

  // An early end leaves the rest at their absent-key values; one element too many fails.
  auto short_form = AppSettings::deserialize(Json::parse("[7]"));
  ASSERT_TRUE(short_form);
  // The first position is the schema version, so [7] sets that field alone.
  EXPECT_EQ(short_form->settings_schema_version, 7u);
  // Bindings end up empty rather than at the built-in three, the same as for an object without
  // that key, while the provider list does get its defaults.
  EXPECT_TRUE(short_form->bindings.empty());
  EXPECT_EQ(short_form->post_process_providers, default_post_process_providers());
  // The array already holds all 66 values, so this makes 67, the length given in the error.
  ordered.push_back(1);
  auto long_form = AppSettings::deserialize(ordered);
  ASSERT_FALSE(long_form);
  EXPECT_EQ(long_form.error(), "invalid length 67, expected fewer elements in array");
}

// The two outputs carry the same data and differ in key order, so each is compared with its own
// reference.
TEST(SettingsEncode, ReplyTextInDeclarationOrderValueFormSorted) {
  auto record = get_default_settings();
  auto text = record.to_json_text();
  // rfind with start position 0 can only match at the beginning, which makes it a prefix test
  // without scanning the text.
  EXPECT_EQ(text.rfind(R"({"settings_schema_version":2,"bindings":{)", 0), 0u) << text.substr(0, 60);
  EXPECT_TRUE(text.ends_with(R"(,"vad_enabled":true,"overlay_style":"live"})"));
  EXPECT_EQ(text.find('\n'), std::string::npos);  // compact: line breaks only escaped
  // ordered_json keeps the keys as they appear in the text. The plain Json type would sort them
  // and the comparison with the declaration order would mean nothing.
  auto ordered = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, kFieldOrder);
  // Nested records in field order too; the parsed reply is the value form.
  EXPECT_EQ(ordered["post_process_providers"][0].begin().key(), "id");
  // Equality holds only while the default volume is a number that single precision stores exactly.
  // A volume of 0.7 would be 0.7 in the text but 0.699999988079071 in the value form, and the two
  // would differ.
  EXPECT_EQ(Json::parse(text), record.serialize());

  auto value = record.serialize();
  // Ties the field count constant to the number of keys written, so a field added to one but not
  // the other fails here.
  EXPECT_EQ(value.size(), kSettingsFieldCount);
  EXPECT_EQ(value.begin().key(), "always_on_microphone");
  // Sorting reaches nested records as well: the declared order of a binding starts with id and
  // name, the value form with current_binding.
  std::vector<std::string> binding_keys;
  for (const auto& [k, v] : value["bindings"]["cancel"].items()) binding_keys.push_back(k);
  EXPECT_EQ(binding_keys,
            (std::vector<std::string>{"current_binding", "default_binding", "description", "id", "name"}));
}

TEST(SettingsEncode, ValueForms) {
  auto s = get_default_settings();
  s.audio_feedback_volume = 0.7f;
  s.selected_channel = 1;
  // Mixes characters that must be escaped (line feed, quote, backslash, 0x01) with ones that stay
  // as they are (0x7f, slash, é). The slash also ends the \x7f escape in the C++ literal, which
  // would otherwise take in a following hex digit.
  s.selected_model = "a\nb\"c\\d\x01\x7f/é";
  // A list that is present but empty differs from no list at all: this is written as [], the reset
  // one further down as null.
  s.custom_filler_words = std::vector<std::string>{};
  auto text = s.to_json_text();
  // The text form writes the shortest digits that identify the single-precision value, hence 0.7,
  // while the value form widens it to double and shows the rounding.
  EXPECT_NE(text.find(R"("audio_feedback_volume":0.7,)"), std::string::npos);
  EXPECT_NE(text.find(R"("word_correction_threshold":0.18,)"), std::string::npos);
  EXPECT_NE(text.find(R"("selected_microphone":null,"selected_channel":1,)"), std::string::npos);
  EXPECT_NE(text.find("\"selected_model\":\"a\\nb\\\"c\\\\d\\u0001\x7f/é\""), std::string::npos);
  EXPECT_NE(text.find(R"("custom_filler_words":[],)"), std::string::npos);
  EXPECT_EQ(s.serialize()["audio_feedback_volume"].dump(), "0.699999988079071");

  s.audio_feedback_volume = 1.0f;
  s.custom_filler_words.reset();
  // JSON has no number for NaN, so both forms store null instead.
  s.word_correction_threshold = std::nan("");
  text = s.to_json_text();
  // A whole number keeps its ".0", so the field still reads as floating point in the text.
  EXPECT_NE(text.find(R"("audio_feedback_volume":1.0,)"), std::string::npos);
  EXPECT_NE(text.find(R"("custom_filler_words":null,)"), std::string::npos);
  EXPECT_NE(text.find(R"("word_correction_threshold":null,)"), std::string::npos);
  // Checks the kind of the value, not its printed text: a NaN stored as a JSON number would also
  // print as null.
  EXPECT_TRUE(s.serialize()["word_correction_threshold"].is_null());
}

TEST(SettingsDefaults, Record) {
  auto a = get_default_settings();
  // Two calls in the same environment must agree, as the other tests compare against a freshly
  // built default record.
  EXPECT_EQ(a, get_default_settings());
  EXPECT_EQ(a.bindings.size(), 3u);
  for (const auto& [id, b] : a.bindings) {
    // The map key and the id inside the binding are the same name held twice and have to stay
    // equal.
    EXPECT_EQ(b.id, id);
    EXPECT_EQ(b.default_binding, b.current_binding);
  }
  EXPECT_EQ(a.bindings.at("transcribe_with_post_process").current_binding, "ctrl+shift+space");
  EXPECT_EQ(a.bindings.at("cancel").description, "Cancels the current recording.");

  std::vector<std::string> ids;
  for (const auto& p : a.post_process_providers) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"openai", "zai", "openrouter", "anthropic", "groq", "cerebras",
                                           "bedrock_mantle", "custom"}));
  // Each built-in provider has an empty key and model entry from the start, so at() would throw
  // here if one were left out. Only "custom" may have its address edited, and it is also the only
  // one on plain http.
  for (const auto& p : a.post_process_providers) {
    EXPECT_EQ(a.post_process_api_keys.at(p.id), "");
    EXPECT_EQ(a.post_process_models.at(p.id), "");
    EXPECT_EQ(p.models_endpoint, "/models");
    EXPECT_EQ(p.allow_base_url_edit, p.id == "custom");
    EXPECT_TRUE(p.base_url.starts_with(p.id == "custom" ? "http://" : "https://")) << p.base_url;
  }
  // Eight entries for eight providers: together with the loop above, this rules out keys for ids
  // that are not in the list.
  EXPECT_EQ(a.post_process_api_keys.size(), 8u);
  EXPECT_EQ(a.post_process_providers.back().base_url, "http://localhost:11434/v1");
  // Index 4 is groq in the order checked above.
  EXPECT_TRUE(a.post_process_providers[4].base_url.ends_with("/openai/v1"));
  EXPECT_TRUE(a.api_endpoint.starts_with("https://"));
  EXPECT_TRUE(a.api_endpoint.ends_with("/v1beta/openai/chat/completions"));
  EXPECT_EQ(a.whats_new_last_seen_version, "1.1.1");
  EXPECT_FALSE(a.post_process_selected_prompt_id);

  ASSERT_EQ(a.post_process_prompts.size(), 1u);
  const auto& prompt = a.post_process_prompts[0].prompt;
  // Size in bytes. The prompt has 918 characters, so the other 16 bytes belong to characters that
  // UTF-8 stores in more than one byte.
  EXPECT_EQ(prompt.size(), 934u);
  EXPECT_EQ(prompt.rfind("<transcript>\n${output}\n</transcript>\n\n", 0), 0u);
  EXPECT_TRUE(prompt.ends_with("\n\nReturn only the cleaned text."));
  // Starts at 1 because the last line has no line feed after it: 17 line feeds make 18 lines.
  size_t lines = 1, chars = 0;
  for (unsigned char c : prompt) {
    lines += c == '\n';
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so counting the others counts
    // characters.
    chars += (c & 0xC0) != 0x80;
  }
  EXPECT_EQ(lines, 18u);
  EXPECT_EQ(chars, 918u);
}

TEST(SettingsDefaults, AppLanguageFromEnvironment) {
  struct Case {
    const char *language, *lc_all, *lang, *expected;
  };
  // The first entry of LANGUAGE goes before LANG, so "zh_TW:en" beats de_DE. LC_ALL also goes
  // before LANG, and its "C" gives "en" in spite of fr_FR. An empty LANGUAGE counts as unset. The
  // encoding after the dot and the modifier after the @ are dropped, and the underscore turns into
  // a hyphen: "sr_RS@latin" becomes "sr-RS".
  const Case cases[] = {
      {nullptr, nullptr, nullptr, "en"},
      {"zh_TW:en", nullptr, "de_DE.UTF-8", "zh-TW"},
      {nullptr, nullptr, "pt_BR.UTF-8", "pt-BR"},
      {nullptr, "C", "fr_FR", "en"},
      {"", nullptr, "sr_RS@latin", "sr-RS"},
  };
  for (const auto& c : cases) {
    for (auto [name, value] : {std::pair{"LANGUAGE", c.language}, {"LC_ALL", c.lc_all}, {"LANG", c.lang}}) {
      // Null removes the variable and "" sets it empty, which are separate cases in the table.
      // Removal also clears what the previous row left behind.
      if (value) setenv(name, value, 1);
      else unsetenv(name);
    }
    // By POSIX rules this variable ranks between LC_ALL and LANG, so a value inherited from the
    // shell could decide a row that means to test LANG.
    unsetenv("LC_MESSAGES");
    EXPECT_EQ(default_app_language(), c.expected) << (c.lang ? c.lang : "-");
  }
}

TEST(SettingsProviders, UpkeepOfStoredProviders) {
  auto s = get_default_settings();
  // The return value tells whether the record was changed; untouched defaults need no upkeep.
  EXPECT_FALSE(ensure_post_process_defaults(s));

  // A user provider first, openai renamed, anthropic wrongly flagged, cerebras gone.
  s.post_process_providers.insert(s.post_process_providers.begin(), PostProcessProvider{"mine", "Mine", "http://x", false, std::nullopt, false});
  s.post_process_api_keys["mine"] = "k";
  s.post_process_providers[1].label = "My OpenAI";
  s.post_process_api_keys["openai"] = "sk";
  // The provider inserted at the front moved the built-in ones up by one, so anthropic is at 4
  // instead of 3. Cerebras stands behind it, so erasing it next leaves this index valid.
  s.post_process_providers[4].supports_structured_output = true;  // anthropic
  std::erase_if(s.post_process_providers, [](const auto& p) { return p.id == "cerebras"; });
  // Takes away the key entry while the provider stays, so the repair of the maps is tested apart
  // from the repair of the list.
  s.post_process_api_keys.erase("groq");
  s.post_process_models.erase("cerebras");
  EXPECT_TRUE(ensure_post_process_defaults(s));
  std::vector<std::string> ids;
  for (const auto& p : s.post_process_providers) ids.push_back(p.id);
  // The missing cerebras is appended at the end, not put back at its default place, and the order
  // of the stored providers is kept.
  EXPECT_EQ(ids, (std::vector<std::string>{"mine", "openai", "zai", "openrouter", "anthropic", "groq",
                                           "bedrock_mantle", "custom", "cerebras"}));
  // What belongs to the user survives: the label and the entered keys. The structured output flag
  // of a built-in provider is set back to its default.
  EXPECT_EQ(s.post_process_providers[1].label, "My OpenAI");
  EXPECT_FALSE(s.post_process_providers[4].supports_structured_output);
  EXPECT_EQ(s.post_process_api_keys.at("openai"), "sk");
  EXPECT_EQ(s.post_process_api_keys.at("groq"), "");
  EXPECT_EQ(s.post_process_api_keys.at("mine"), "k");
  EXPECT_EQ(s.post_process_models.at("cerebras"), "");
  // A second run finds nothing to do, so a caller that saves on true does not save again each
  // time.
  EXPECT_FALSE(ensure_post_process_defaults(s));

  // With an empty list, appending what is missing rebuilds the built-in providers in their default
  // order.
  s.post_process_providers.clear();
  EXPECT_TRUE(ensure_post_process_defaults(s));
  EXPECT_EQ(s.post_process_providers, default_post_process_providers());
}

TEST(SettingsDiagnostics, AlternateFormPutsEachFieldOnItsOwnLine) {
  auto s = get_default_settings();
  // The diagnostic form has its own field order, starting with the parts that can hold keys, and
  // does not follow the declaration order.
  EXPECT_TRUE(s.debug_text(true).starts_with("AppSettings {\n    api_key: \"<empty>\",\n"
                                             "    post_process_api_keys: \"<redacted keys for: []>\",\n"
                                             "    llm_configs: [],\n"))
      << s.debug_text(true);
  // Filled by position: id, name, provider type, endpoint, API key, model, prompt, keywords,
  // enabled. The fifth value carries the marker word searched for below.
  s.llm_configs.push_back({"cfg", "Cloud", LlmProviderType::Groq, "e", "k-SECRET", "m", "p", "", false});
  auto text = s.debug_text(true);
  // Each level indents by four more spaces: the list field at 4, the record in it at 8, its fields
  // at 12.
  EXPECT_NE(text.find("    llm_configs: [\n"
                      "        LlmConfig {\n"
                      "            id: \"cfg\",\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("            enabled: false,\n"
                      "        },\n"
                      "    ],\n"),
            std::string::npos)
      << text;
  // The ".." says that the record has fields which are not shown. The single LlmConfig below is
  // printed in full and ends without it.
  EXPECT_TRUE(text.ends_with("    post_process_provider_id: \"openai\",\n    ..\n}")) << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos);
  EXPECT_TRUE(s.llm_configs[0].debug_text(true).ends_with("    enabled: false,\n}"));
}

TEST(SettingsDiagnostics, TextRedactsEveryKey) {
  auto s = get_default_settings();
  auto text = s.debug_text();
  // The defaults hold eight key entries, all empty, and the list of redacted keys is still []:
  // only providers with a key filled in are named.
  EXPECT_EQ(text.rfind(R"(AppSettings { api_key: "<empty>", post_process_api_keys: "<redacted keys for: []>", )"
                       R"(llm_configs: [], transcription_source: Api, api_endpoint: ")",
                       0),
            0u)
      << text;
  // Variants appear under their code names here, CtrlV and not the stored `ctrl_v`.
  EXPECT_TRUE(text.ends_with(R"(selected_model: "", selected_language: "auto", paste_method: CtrlV, )"
                             R"(typing_tool: Auto, clipboard_handling: DontModify, paste_delay_ms: 60, )"
                             R"(external_script_path: None, overlay_position: Bottom, debug_mode: false, )"
                             R"(log_level: Debug, post_process_enabled: false, post_process_provider_id: "openai", .. })"))
      << text;

  // Three characters in six bytes, so the expected "3chars" shows that the length is counted in
  // characters.
  s.api_key = "ééé";
  s.post_process_api_keys["openai"] = "sk-openai-SECRET";
  s.post_process_api_keys["groq"] = "gsk-groq-SECRET";
  s.llm_configs.push_back({"cfg", "Cloud", LlmProviderType::GeminiLive, "https://e", "llm-SECRET-key", "m", "p",
                           "", true});
  s.external_script_path = "/bin/x";
  text = s.debug_text();
  EXPECT_NE(text.find(R"(api_key: "<redacted:3chars>")"), std::string::npos) << text;
  // The names come out sorted, groq before openai, although openai was set first. The quotes are
  // escaped because the list sits inside a quoted string.
  EXPECT_NE(text.find(R"(post_process_api_keys: "<redacted keys for: [\"groq\", \"openai\"]>")"),
            std::string::npos)
      << text;
  // "llm-SECRET-key" has 4 + 6 + 4 = 14 characters; the length is shown, the text is not.
  EXPECT_NE(text.find(R"(llm_configs: [LlmConfig { id: "cfg", name: "Cloud", provider_type: GeminiLive, )"
                      R"(endpoint: "https://e", api_key: "<redacted:14chars>", model: "m", prompt: "p", )"
                      R"(keywords: "", enabled: true }])"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"(external_script_path: Some("/bin/x"))"), std::string::npos);
  // Each planted provider and LLM key contains this word, so one search covers them all. The plain
  // API key has no such word and is looked for by its é.
  EXPECT_EQ(text.find("SECRET"), std::string::npos);
  EXPECT_EQ(text.find("é"), std::string::npos);
}

}  // namespace
}  // namespace murvelle::settings
