/*
 * Converts the nested settings records between JSON and structs. Reading goes through one generic
 * routine driven by a table of field names, which calls a per-record setter with the field's index
 * and value; that setter uses the scalar readers and stores the result. Writing has two paths, a
 * JSON value and an ordered text stream, and diagnostic text has its own forms that mask keys. The
 * position of a field in its table is a contract: it fixes both the setter index and the element
 * position in array form.
 */
#include "settings/records.hpp"

#include <array>
#include <bitset>

#include <fmt/format.h>

#include "settings/json_read.hpp"

namespace murvelle::settings {
namespace {

// `required` decides only what happens when the field is absent. A field that is present must have
// the right type either way.
struct FieldDef {
  std::string_view key;
  bool required;
};

// Joins a reader to a struct member: on failure the target keeps its old value and the message is
// passed on unchanged.
template <class T>
Result<void> assign(T& target, Result<T> value) {
  if (!value) return fail(value.error());
  target = std::move(*value);
  return {};
}

// Object form: members in key order, unknown keys skipped, each field at most once,
// then the first required field not met fails. Array form: element i is field i; an
// early end is fine only where the remaining field has a default.
template <class R, size_t N>
Result<R> read_record(Json value, std::string_view name, const std::array<FieldDef, N>& fields,
                      Result<void> (*set)(R&, size_t, Json&&)) {
  // Starts from the struct's own member defaults, and these are what an absent optional field ends
  // up with.
  R record;
  if (value.is_object()) {
    std::bitset<N> seen;
    for (auto& [key, item] : value.items()) {
      size_t i = 0;
      while (i < N && fields[i].key != key) ++i;
      // Running off the end of the table means the key is unknown. It is skipped without looking
      // at its value, so a record with additional members still loads.
      if (i == N) continue;
      if (seen[i]) return fail(duplicate_field(fields[i].key));
      seen[i] = true;
      if (auto r = set(record, i, std::move(item)); !r) return fail(r.error());
    }
    // Runs after all members are read, so a bad value is reported before a missing one: for
    // LLMPrompt, {"id": 1} fails on the integer, not on the absent name. Missing fields are
    // reported in table order.
    for (size_t i = 0; i < N; ++i)
      if (fields[i].required && !seen[i]) return fail(missing_field(fields[i].key));
    return record;
  }
  if (value.is_array()) {
    for (size_t i = 0; i < N; ++i) {
      // Going on rather than stopping is needed because a required field can follow an optional
      // one. An LlmConfig array of two elements skips index 2, provider_type, then fails at index
      // 3, endpoint. The number in the message is that field's index.
      if (i >= value.size()) {
        if (fields[i].required)
          return fail(invalid_length(i, fmt::format("struct {} with {} elements", name, N)));
        continue;
      }
      if (auto r = set(record, i, std::move(value[i])); !r) return fail(r.error());
    }
    // Surplus elements are refused, unlike unknown object keys, but only after the first N have
    // been read. Four elements for LLMPrompt give "invalid length 4, expected fewer elements in
    // array".
    if (value.size() > N) return fail(invalid_length(value.size(), "fewer elements in array"));
    return record;
  }
  return fail(invalid_type(value, fmt::format("struct {}", name)));
}

// R must provide a static deserialize(Json) that returns Result<R>. The first failing element
// fails the whole list, and its message carries no index.
template <class R>
Result<std::vector<R>> read_list(Json value) {
  if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
  std::vector<R> out;
  out.reserve(value.size());
  for (auto& item : value) {
    auto record = R::deserialize(std::move(item));
    if (!record) return fail(record.error());
    out.push_back(std::move(*record));
  }
  return out;
}

// Same order as the `slots` array in ShortcutBinding::deserialize. Swapping two rows in just one
// of them would store texts in the wrong members without any error.
constexpr std::array<FieldDef, 5> kBindingFields{{{"id", true},
                                                 {"name", true},
                                                 {"description", true},
                                                 {"default_binding", true},
                                                 {"current_binding", true}}};
// The first three fields are required, so an array of three elements is a complete provider; the
// row order matches the case numbers in its setter.
constexpr std::array<FieldDef, 6> kProviderFields{{{"id", true},
                                                  {"label", true},
                                                  {"base_url", true},
                                                  {"allow_base_url_edit", false},
                                                  {"models_endpoint", false},
                                                  {"supports_structured_output", false}}};
constexpr std::array<FieldDef, 3> kPromptFields{{{"id", true}, {"name", true}, {"prompt", true}}};
// Optional fields sit between required ones here, so array form can leave out only the last two.
// Object form can leave out provider_type as well.
constexpr std::array<FieldDef, 9> kLlmConfigFields{{{"id", true},
                                                   {"name", true},
                                                   {"provider_type", false},
                                                   {"endpoint", true},
                                                   {"api_key", true},
                                                   {"model", true},
                                                   {"prompt", true},
                                                   {"keywords", false},
                                                   {"enabled", false}}};

}  // namespace

// --- ShortcutBinding ---

Result<ShortcutBinding> ShortcutBinding::deserialize(Json value) {
  // The lambda captures nothing, which lets it convert to the plain function pointer that
  // read_record takes.
  return read_record<ShortcutBinding>(
      std::move(value), "ShortcutBinding", kBindingFields, [](ShortcutBinding& b, size_t i, Json&& v) {
        // Every field is a string, so a table of member pointers replaces a switch. It needs one
        // slot per row of kBindingFields, because `i` indexes it without a check.
        std::string* slots[] = {&b.id, &b.name, &b.description, &b.default_binding, &b.current_binding};
        return assign(*slots[i], read_string(std::move(v)));
      });
}

// The Json object sorts its members by name, so the order written here doesn't survive; write() is
// the form that keeps it.
Json ShortcutBinding::to_json() const {
  return {{"id", id},
          {"name", name},
          {"description", description},
          {"default_binding", default_binding},
          {"current_binding", current_binding}};
}

// The comma operator guarantees that the key is written before its value.
void ShortcutBinding::write(JsonText& out) const {
  out.begin_object();
  out.key("id"), out.string(id);
  out.key("name"), out.string(name);
  out.key("description"), out.string(description);
  out.key("default_binding"), out.string(default_binding);
  out.key("current_binding"), out.string(current_binding);
  out.end_object();
}

// --- PostProcessProvider ---

Result<PostProcessProvider> PostProcessProvider::deserialize(Json value) {
  return read_record<PostProcessProvider>(
      std::move(value), "PostProcessProvider", kProviderFields,
      [](PostProcessProvider& p, size_t i, Json&& v) -> Result<void> {
        // Case numbers are row positions in kProviderFields. The default branch is row 5, so a new
        // row needs its own case or its value would land in supports_structured_output.
        switch (i) {
          case 0: return assign(p.id, read_string(std::move(v)));
          case 1: return assign(p.label, read_string(std::move(v)));
          case 2: return assign(p.base_url, read_string(std::move(v)));
          case 3: return assign(p.allow_base_url_edit, read_bool(std::move(v)));
          // An explicit null is accepted for this field and clears it; the boolean fields refuse
          // null even though they may be left out.
          case 4: return assign(p.models_endpoint, read_optional_string(std::move(v)));
          default: return assign(p.supports_structured_output, read_bool(std::move(v)));
        }
      });
}

// An absent models_endpoint is stored as null rather than omitted, and reading it back gives an
// absent value again.
Json PostProcessProvider::to_json() const {
  return {{"id", id},
          {"label", label},
          {"base_url", base_url},
          {"allow_base_url_edit", allow_base_url_edit},
          {"models_endpoint", models_endpoint ? Json(*models_endpoint) : Json()},
          {"supports_structured_output", supports_structured_output}};
}

void PostProcessProvider::write(JsonText& out) const {
  out.begin_object();
  out.key("id"), out.string(id);
  out.key("label"), out.string(label);
  out.key("base_url"), out.string(base_url);
  out.key("allow_base_url_edit"), out.boolean(allow_base_url_edit);
  out.key("models_endpoint");
  // A value must follow the key in either case: JsonText would otherwise leave out the comma
  // before the next member and give broken JSON.
  if (models_endpoint) out.string(*models_endpoint);
  else out.null();
  out.key("supports_structured_output"), out.boolean(supports_structured_output);
  out.end_object();
}

// --- LLMPrompt ---

Result<LLMPrompt> LLMPrompt::deserialize(Json value) {
  return read_record<LLMPrompt>(std::move(value), "LLMPrompt", kPromptFields,
                                [](LLMPrompt& p, size_t i, Json&& v) {
                                  // Slot order follows kPromptFields: id, name, prompt.
                                  std::string* slots[] = {&p.id, &p.name, &p.prompt};
                                  return assign(*slots[i], read_string(std::move(v)));
                                });
}

Json LLMPrompt::to_json() const { return {{"id", id}, {"name", name}, {"prompt", prompt}}; }

void LLMPrompt::write(JsonText& out) const {
  out.begin_object();
  out.key("id"), out.string(id);
  out.key("name"), out.string(name);
  out.key("prompt"), out.string(prompt);
  out.end_object();
}

// --- LlmConfig ---

Result<LlmConfig> LlmConfig::deserialize(Json value) {
  return read_record<LlmConfig>(
      std::move(value), "LlmConfig", kLlmConfigFields, [](LlmConfig& c, size_t i, Json&& v) -> Result<void> {
        // Cases follow kLlmConfigFields, with `enabled` at index 8 as the default branch. A
        // provider_type that from_json fails on makes the whole record fail.
        switch (i) {
          case 0: return assign(c.id, read_string(std::move(v)));
          case 1: return assign(c.name, read_string(std::move(v)));
          case 2: return assign(c.provider_type, from_json<LlmProviderType>(v));
          case 3: return assign(c.endpoint, read_string(std::move(v)));
          case 4: return assign(c.api_key, read_string(std::move(v)));
          case 5: return assign(c.model, read_string(std::move(v)));
          case 6: return assign(c.prompt, read_string(std::move(v)));
          case 7: return assign(c.keywords, read_string(std::move(v)));
          default: return assign(c.enabled, read_bool(std::move(v)));
        }
      });
}

// The api_key goes in as it stands, here and in write(), because reading the record back needs the
// real value. Only debug_text() masks it.
Json LlmConfig::to_json() const {
  return {{"id", id},       {"name", name},   {"provider_type", to_string(provider_type)},
          {"endpoint", endpoint}, {"api_key", api_key}, {"model", model},
          {"prompt", prompt}, {"keywords", keywords}, {"enabled", enabled}};
}

void LlmConfig::write(JsonText& out) const {
  out.begin_object();
  out.key("id"), out.string(id);
  out.key("name"), out.string(name);
  out.key("provider_type"), out.string(to_string(provider_type));
  out.key("endpoint"), out.string(endpoint);
  out.key("api_key"), out.string(api_key);
  out.key("model"), out.string(model);
  out.key("prompt"), out.string(prompt);
  out.key("keywords"), out.string(keywords);
  out.key("enabled"), out.boolean(enabled);
  out.end_object();
}

// Meant for diagnostics: the key is replaced by its redacted form before quoting, so its
// characters don't appear. The enum name is left unquoted to set it apart from text.
std::string LlmConfig::debug_text(bool alternate) const {
  return debug_record("LlmConfig",
                      {{"id", quote_debug(id)},
                       {"name", quote_debug(name)},
                       {"provider_type", std::string(variant_name(provider_type))},
                       {"endpoint", quote_debug(endpoint)},
                       {"api_key", quote_debug(redact_key(api_key))},
                       {"model", quote_debug(model)},
                       {"prompt", quote_debug(prompt)},
                       {"keywords", quote_debug(keywords)},
                       {"enabled", enabled ? "true" : "false"}},
                      false, alternate);
}

// --- Secrets ---

std::string redact_key(std::string_view key) {
  // An empty key gets its own marker, which tells "not set" apart from a key that is present but
  // hidden.
  if (key.empty()) return "<empty>";
  // Counts code points rather than bytes: "é" is the two bytes C3 A9, of which only C3 is counted,
  // giving <redacted:1chars>.
  size_t scalars = 0;
  for (unsigned char c : key)
    if ((c & 0xC0) != 0x80) ++scalars;  // count lead bytes, not continuation bytes
  return fmt::format("<redacted:{}chars>", scalars);
}

// Lists which providers have a key without showing any key. With an empty "groq" entry and a
// filled "openai" one the result is <redacted keys for: ["openai"]>.
std::string SecretMap::redacted() const {
  std::string ids;
  for (const auto& [id, key] : *this) {  // std::map: already in byte order
    if (key.empty()) continue;
    // Works as a test for the first item because quote_debug returns at least the two quotes, so
    // `ids` is non-empty once anything has been added.
    if (!ids.empty()) ids += ", ";
    ids += quote_debug(id);
  }
  return fmt::format("<redacted keys for: [{}]>", ids);
}

// --- Containers ---

Result<BindingMap> read_bindings(Json value) {
  // Only the object form is accepted for the outer map, though each binding inside may be an
  // object or an array. The map key and the binding's own id are read independently and not
  // compared here.
  if (!value.is_object()) return fail(invalid_type(value, "a map"));
  BindingMap out;
  for (auto& [key, item] : value.items()) {
    auto binding = ShortcutBinding::deserialize(std::move(item));
    if (!binding) return fail(binding.error());
    out.insert_or_assign(key, std::move(*binding));
  }
  return out;
}

// The list wrappers give other files typed entry points, as read_list itself is local to this one.
Result<std::vector<PostProcessProvider>> read_post_process_providers(Json value) {
  return read_list<PostProcessProvider>(std::move(value));
}
Result<std::vector<LLMPrompt>> read_post_process_prompts(Json value) {
  return read_list<LLMPrompt>(std::move(value));
}
Result<std::vector<LlmConfig>> read_llm_configs(Json value) { return read_list<LlmConfig>(std::move(value)); }

}  // namespace murvelle::settings
