// The post-processing and cloud transcription configuration commands through the real
// dispatcher on a fake shell, with the settings file in a folder of the test's own.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>

#include "commands/settings/post_process_commands.hpp"
#include "commands/settings/settings_commands.hpp"
#include "ipc/dispatcher.hpp"
#include "lib/log_capture.hpp"
#include "platform/fake/fake_shell.hpp"
#include "settings/settings_store.hpp"
#include "support/app_temp_dir.hpp"

namespace murvelle::commands {
namespace {

namespace fs = std::filesystem;
using platform::Json;
using FileJson = nlohmann::json;
using settings::AppSettings;
using settings::LLMPrompt;
using settings::LlmConfig;
using Seed = std::function<void(AppSettings&)>;

// Sends configuration commands through a real dispatcher and compares the reply, the stored record
// and the logged warnings with what is expected. The repetitive cases are table rows: a seed edits
// the settings, one command runs, then the answer and chosen parts of the record are checked, and
// a refused call must leave the settings file byte for byte as it was. The remaining tests cover
// what one row cannot hold: distinct prompt ids over many calls, the shortcut and model list
// hooks, and the absence of keys in the log. Hooks have to be filled in before the commands are
// registered.
constexpr const char* kWarn = "[murvelle_lib::shortcut][WARN] ";

// Reads in binary mode, so two readings can be compared byte for byte without newline translation.
// A file that cannot be opened gives an empty string, not a failure.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sets only the id and the name and leaves the other fields at their defaults. Without a name the
// id supplies one: "B" becomes "config B", which the rows use to show that an entry was not
// overwritten.
LlmConfig config(const std::string& id, const std::string& name = "") {
  LlmConfig c;
  c.id = id;
  c.name = name.empty() ? "config " + id : name;
  return c;
}
// The argument form of a config with its fields written out, so a stored entry can be compared
// whole with what was sent. The provider is a parameter so that a row can send a spelling the
// reader refuses, such as "Groq".
Json config_json(const std::string& id, const std::string& name, const char* provider = "groq") {
  return {{"id", id},  {"name", name}, {"provider_type", provider}, {"endpoint", "https://e.test/v1"},
          {"api_key", "k"}, {"model", "m"}, {"prompt", ""}, {"keywords", ""}, {"enabled", false}};
}
// Returns a seed that replaces the whole list, so default entries cannot shift the indexes the
// rows point at. The same id may be given twice, which is how the duplicate cases are built.
Seed configs(std::vector<std::string> ids) {
  // The ids are captured by value because the seed runs long after this function's argument is
  // gone.
  return [ids](AppSettings& s) {
    s.llm_configs.clear();
    for (const auto& id : ids) s.llm_configs.push_back(config(id));
  };
}
// Prompts by id, and the selection.
Seed prompts(std::vector<std::string> ids, std::optional<std::string> selected) {
  return [ids, selected](AppSettings& s) {
    s.post_process_prompts.clear();
    // Names follow the position, not the id: the second prompt is "name 1" whatever its id, and
    // the refused update of "P2" checks that very name.
    for (size_t i = 0; i < ids.size(); ++i)
      s.post_process_prompts.push_back(LLMPrompt{ids[i], "name " + std::to_string(i), "text"});
    // An empty optional clears the selection, so a seeded record differs from one where the first
    // prompt is selected.
    s.post_process_selected_prompt_id = selected;
  };
}
// The usual starting list of four, in an order that makes additions, removals and moves visible:
// after moving C and A to the front it reads C, A, B, D.
const Seed kABCD = configs({"A", "B", "C", "D"});

// Members are built in the order they are declared: the folder, then the shell that lives in it,
// then the dispatcher on that shell. Moving one above what it is built from would use an object
// that does not exist yet.
class ConfigCommands : public ::testing::Test {
 public:
  void SetUp() override {
    // Records the call and then fails on purpose. The switch test relies on this to show that the
    // answer of the shortcut service does not become the answer of the command.
    hooks_.register_shortcut = [this](platform::Shell&, const settings::ShortcutBinding& b) -> Result<void> {
      shortcut_calls_.push_back("register " + b.id);
      return fail("the shortcut service's own failure");
    };
    // Succeeds, unlike the register hook, and records under its own word so the order of both
    // kinds of call can be checked in one list.
    hooks_.unregister_shortcut = [this](platform::Shell&, const settings::ShortcutBinding& b) -> Result<void> {
      shortcut_calls_.push_back("unregister " + b.id);
      return {};
    };
    // The hooks are handed over here, so they must already be filled in; assigning one afterwards
    // would not be a change the commands are sure to see.
    ASSERT_TRUE(register_settings_commands(dispatcher_, hooks_));
    app_->set_invoke_handler([this](const platform::InvokeRequest& request, platform::InvokeReply reply) {
      // The reply is moved into the dispatcher, so a copy is kept for the case where no command of
      // that name is registered. Without it such a call would have nobody left to answer it.
      auto not_found = reply;
      if (!dispatcher_.dispatch(request, std::move(reply))) not_found(fail(ipc::command_not_found(request.command)));
    });
    platform::WindowOptions main;
    main.label = "main";
    ASSERT_TRUE(app_->create_window(main));
    // Loads once before a test reads the file, so that anything a first load does to it is not
    // mistaken for the effect of a command.
    settings::load_settings(*app_);
    file_ = *settings::settings_store_path(*app_);
  }

  // Waits for the asynchronous commands' replies too.
  Result<Json> invoke(const std::string& command, Json args) { return app_->invoke("main", command, std::move(args)); }
  // A JSON pointer into the stored record; "…/[].id" lists the ids of an array of records.
  FileJson stored(std::string pointer) {
    // Goes through the settings store and serializes the result, so the checks see the record as
    // the program would load it, with the names used in the file.
    FileJson record = settings::load_settings(*app_).serialize();
    const std::string ids = "/[].id";
    // The marker is cut off and the rest is an ordinary pointer: "/llm_configs/[].id" looks up
    // "/llm_configs" and collects the id of each entry, in list order. An empty list gives an
    // empty array, not null.
    if (pointer.ends_with(ids)) {
      FileJson out = FileJson::array();
      for (const auto& r : record.at(FileJson::json_pointer(pointer.substr(0, pointer.size() - ids.size()))))
        out.push_back(r.at("id"));
      return out;
    }
    // The lookup throws when the path does not exist, so a mistyped pointer or a missing entry
    // fails the test and is not read as null.
    return record.at(FileJson::json_pointer(pointer));
  }
  // Keeps only warnings of the shortcut module and strips the prefix, so a row states the bare
  // message. Lines of other modules or levels are ignored.
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const auto& line : log_.lines())
      if (line.starts_with(kWarn)) out.push_back(line.substr(std::string(kWarn).size()));
    return out;
  }

  testing::AppTempDir temp_{"murvelle_cfgcmd"};
  // Roots the shell in the temporary folder, which keeps the settings file away from the user's
  // own.
  std::shared_ptr<platform::FakeShell> app_ = platform::FakeShell::create(temp_.path());
  ipc::Dispatcher dispatcher_{app_};
  settings_commands::PostProcessHooks hooks_;
  // Filled by the two hooks in call order, as "register id" or "unregister id".
  std::vector<std::string> shortcut_calls_;
  fs::path file_;
  // Captures from construction on, so warnings from the setup and from a seed are counted too. A
  // row without a warning therefore also demands that its seed caused none.
  testing::LogCapture log_;
};

// --- One table: the record before, the call, the reply, what is stored --------------------

struct Row {
  // Also used in the generated test name, so it has to consist of letters, digits and underscores.
  const char* command;
  Json args;
  Seed seed;                                        // applied before the call; may be empty
  std::string error;                                // empty: the reply is null
  // Checked after accepted and refused calls alike; for a refusal it shows that the old values are
  // still there. An empty list leaves only the comparison of the file.
  std::vector<std::pair<std::string, FileJson>> after;  // pointer -> stored value
  std::string warning = {};
};

// Joins the fixture with the row parameter, so each row gets a fresh folder, shell and log.
class ConfigTable : public ConfigCommands, public ::testing::WithParamInterface<Row> {};

TEST_P(ConfigTable, RepliesAndStoresAsTheRowSays) {
  const auto& row = GetParam();
  // An empty function object tests as false; calling it would throw, so rows without a seed start
  // from the default record.
  if (row.seed) {
    ASSERT_TRUE(settings::update_settings(*app_, row.seed));
  }
  // Read after the seed has been saved. Taken earlier, the seed's own write would look like a
  // change made by a refused command.
  const auto before = read_text(file_);
  auto reply = invoke(row.command, row.args);
  if (row.error.empty()) {
    ASSERT_TRUE(reply) << reply.error();
    // Success carries no data: the reply must be JSON null, not an object or the changed entry.
    EXPECT_EQ(reply->dump(), "null");
  } else {
    ASSERT_FALSE(reply) << reply->dump();
    EXPECT_EQ(reply.error(), row.error);
    // A refusal writes nothing.
    EXPECT_EQ(read_text(file_), before);
  }
  for (const auto& [pointer, value] : row.after) {
    EXPECT_EQ(stored(pointer), value) << pointer;
  }
  // Compares the whole list, so a warning that is missing, repeated or unexpected fails the row.
  EXPECT_EQ(warnings(), row.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.warning});
  // These commands announce nothing to the pages, whether they succeed or are refused.
  EXPECT_TRUE(app_->emitted().empty());
}

using P = std::vector<std::pair<std::string, FileJson>>;
// Stands for a selection that is stored as null. The key itself must still be in the record,
// because the pointer lookup throws on a missing one.
const FileJson kNull = nullptr;

// Ids are matched exactly, so "b" does not find "B". Where an id occurs twice, an update touches
// the first entry but a removal takes both: A, B, A without A leaves B. Reordering puts the named
// ids first and keeps the others in their old order, and one unknown id refuses the whole request,
// even if the ids before it exist. The index leads the test name because commands repeat and names
// must be unique.
INSTANTIATE_TEST_SUITE_P(
    Transcription, ConfigTable,
    ::testing::Values(
        Row{"change_transcription_source_setting", {{"source", "local"}}, {}, "", P{{"/transcription_source", "local"}}},
        Row{"change_transcription_source_setting", {{"source", "api"}},
            [](AppSettings& s) { s.transcription_source = settings::TranscriptionSource::Local; }, "",
            P{{"/transcription_source", "api"}}},
        // Not the record's default (api): an unknown choice stays on this machine.
        Row{"change_transcription_source_setting", {{"source", "API"}}, {}, "", P{{"/transcription_source", "local"}},
            "Invalid transcription source 'API', defaulting to local"},
        Row{"change_transcription_source_setting", {{"source", ""}}, {}, "", P{{"/transcription_source", "local"}},
            "Invalid transcription source '', defaulting to local"},
        Row{"change_api_key_setting", {{"apiKey", " sk-1 "}}, {}, "", P{{"/api_key", " sk-1 "}}},
        Row{"change_api_model_setting", {{"apiModel", "whisper-large"}}, {}, "", P{{"/api_model", "whisper-large"}}},
        Row{"change_api_endpoint_setting", {{"apiEndpoint", ""}}, {}, "", P{{"/api_endpoint", ""}}},
        Row{"change_api_prompt_setting", {{"apiPrompt", "names: Åsa"}}, {}, "", P{{"/api_prompt", "names: Åsa"}}},

        Row{"add_llm_config", {{"config", config_json("E", "new")}}, kABCD, "",
            P{{"/llm_configs/[].id", {"A", "B", "C", "D", "E"}}, {"/llm_configs/4", config_json("E", "new")}}},
        Row{"add_llm_config", {{"config", config_json("B", "again")}}, kABCD, "LLM config with ID 'B' already exists",
            P{{"/llm_configs/[].id", {"A", "B", "C", "D"}}, {"/llm_configs/1/name", "config B"}}},
        Row{"add_llm_config", {{"config", config_json("E", "bad", "Groq")}}, kABCD,
            "invalid args `config` for command `add_llm_config`: unknown variant `Groq`, expected one of `gemini`, "
            "`gemini_live`, `groq`, `whisper`, `elevenlabs`, `deepgram`, `assemblyai`, `custom`",
            P{{"/llm_configs/[].id", {"A", "B", "C", "D"}}}},
        Row{"update_llm_config", {{"config", config_json("C", "renamed")}}, kABCD, "",
            P{{"/llm_configs/[].id", {"A", "B", "C", "D"}}, {"/llm_configs/2", config_json("C", "renamed")}}},
        // Of two entries with one id, the first is replaced.
        Row{"update_llm_config", {{"config", config_json("A", "first")}}, configs({"A", "B", "A"}), "",
            P{{"/llm_configs/0/name", "first"}, {"/llm_configs/2/name", "config A"}}},
        Row{"update_llm_config", {{"config", config_json("X", "x")}}, kABCD, "LLM config with ID 'X' not found",
            P{{"/llm_configs/[].id", {"A", "B", "C", "D"}}}},
        Row{"remove_llm_config", {{"id", "B"}}, kABCD, "", P{{"/llm_configs/[].id", {"A", "C", "D"}}}},
        Row{"remove_llm_config", {{"id", "A"}}, configs({"A", "B", "A"}), "", P{{"/llm_configs/[].id", {"B"}}}},
        Row{"remove_llm_config", {{"id", "b"}}, kABCD, "LLM config with ID 'b' not found",
            P{{"/llm_configs/[].id", {"A", "B", "C", "D"}}}},
        Row{"remove_llm_config", {{"id", "A"}}, configs({}), "LLM config with ID 'A' not found",
            P{{"/llm_configs/[].id", FileJson::array()}}},
        Row{"reorder_llm_configs", {{"ids", {"C", "A"}}}, kABCD, "", P{{"/llm_configs/[].id", {"C", "A", "B", "D"}}}},
        Row{"reorder_llm_configs", {{"ids", FileJson::array()}}, kABCD, "",
            P{{"/llm_configs/[].id", {"A", "B", "C", "D"}}}},
        Row{"reorder_llm_configs", {{"ids", {"C", "X"}}}, kABCD, "LLM config with ID 'X' not found",
            P{{"/llm_configs/[].id", {"A", "B", "C", "D"}}}},
        // A repeated id counts once: no entry is doubled.
        Row{"reorder_llm_configs", {{"ids", {"C", "A", "C"}}}, kABCD, "",
            P{{"/llm_configs/[].id", {"C", "A", "B", "D"}}}},
        Row{"reorder_llm_configs", {{"ids", {"A"}}}, configs({}), "LLM config with ID 'A' not found",
            P{{"/llm_configs/[].id", FileJson::array()}}}),
    [](const auto& info) { return std::to_string(info.index) + "_" + info.param.command; });

// Deleting the selected prompt moves the selection to the first one left: p1 out of p1, p2, p3
// selects p2. Deleting another prompt keeps the selection, and no selection stays none. An empty
// key is stored as an empty string, not removed. Custom words are kept as sent, neither trimmed
// nor merged, so " Åsa" and "Åsa" are two entries.
INSTANTIATE_TEST_SUITE_P(
    PostProcess, ConfigTable,
    ::testing::Values(
        // Stored exactly, trailing slash included; the custom provider is the eighth.
        Row{"change_post_process_base_url_setting", {{"providerId", "custom"}, {"baseUrl", "http://h.test:1/v1/"}}, {},
            "", P{{"/post_process_providers/7/id", "custom"}, {"/post_process_providers/7/base_url", "http://h.test:1/v1/"}}},
        Row{"change_post_process_base_url_setting", {{"providerId", "openai"}, {"baseUrl", "http://h.test"}}, {},
            "Provider 'OpenAI' does not allow editing the base URL",
            P{{"/post_process_providers/0/base_url", "https://api.openai.com/v1"}}},
        // The id decides, not a flag edited into the file.
        Row{"change_post_process_base_url_setting", {{"providerId", "groq"}, {"baseUrl", "http://h.test"}},
            [](AppSettings& s) { s.post_process_providers[4].allow_base_url_edit = true; },
            "Provider 'Groq' does not allow editing the base URL", {}},
        Row{"change_post_process_base_url_setting", {{"providerId", "Custom"}, {"baseUrl", "x"}}, {},
            "Provider 'Custom' not found", {}},
        Row{"change_post_process_api_key_setting", {{"providerId", "openai"}, {"apiKey", ""}},
            [](AppSettings& s) { s.post_process_api_keys["openai"] = "old"; }, "", P{{"/post_process_api_keys/openai", ""}}},
        Row{"change_post_process_api_key_setting", {{"providerId", "nobody"}, {"apiKey", "k"}}, {},
            "Provider 'nobody' not found", {}},
        Row{"change_post_process_model_setting", {{"providerId", "groq"}, {"model", "llama-3"}}, {}, "",
            P{{"/post_process_models/groq", "llama-3"}}},
        Row{"change_post_process_model_setting", {{"providerId", ""}, {"model", "m"}}, {}, "Provider '' not found", {}},
        Row{"set_post_process_provider", {{"providerId", "groq"}}, {}, "", P{{"/post_process_provider_id", "groq"}}},
        Row{"set_post_process_provider", {{"providerId", "GROQ"}}, {}, "Provider 'GROQ' not found",
            P{{"/post_process_provider_id", "openai"}}},

        Row{"update_post_process_prompt", {{"id", "p2"}, {"name", ""}, {"prompt", "new ${output}"}},
            prompts({"p1", "p2", "p3"}, "p1"), "",
            P{{"/post_process_prompts/[].id", {"p1", "p2", "p3"}},
              {"/post_process_prompts/1", {{"id", "p2"}, {"name", ""}, {"prompt", "new ${output}"}}}}},
        Row{"update_post_process_prompt", {{"id", "P2"}, {"name", "n"}, {"prompt", "p"}}, prompts({"p1", "p2"}, {}),
            "Prompt with id 'P2' not found", P{{"/post_process_prompts/1/name", "name 1"}}},
        // One prompt: refused before the id is looked at.
        Row{"delete_post_process_prompt", {{"id", "nothing"}}, prompts({"p1"}, "p1"), "Cannot delete the last prompt",
            P{{"/post_process_prompts/[].id", {"p1"}}}},
        Row{"delete_post_process_prompt", {{"id", "p1"}}, prompts({"p1", "p2", "p3"}, "p1"), "",
            P{{"/post_process_prompts/[].id", {"p2", "p3"}}, {"/post_process_selected_prompt_id", "p2"}}},
        Row{"delete_post_process_prompt", {{"id", "p3"}}, prompts({"p1", "p2", "p3"}, "p2"), "",
            P{{"/post_process_prompts/[].id", {"p1", "p2"}}, {"/post_process_selected_prompt_id", "p2"}}},
        Row{"delete_post_process_prompt", {{"id", "p3"}}, prompts({"p1", "p2", "p3"}, {}), "",
            P{{"/post_process_selected_prompt_id", kNull}}},
        Row{"delete_post_process_prompt", {{"id", "p1"}}, prompts({"p1", "p2", "p1"}, "p1"), "",
            P{{"/post_process_prompts/[].id", {"p2"}}, {"/post_process_selected_prompt_id", "p2"}}},
        // Two prompts sharing the id are all there is: deleting them would leave none.
        Row{"delete_post_process_prompt", {{"id", "p1"}}, prompts({"p1", "p1"}, "p1"), "Cannot delete the last prompt",
            P{{"/post_process_prompts/[].id", {"p1", "p1"}}}},
        Row{"delete_post_process_prompt", {{"id", "p9"}}, prompts({"p1", "p2"}, "p1"), "Prompt with id 'p9' not found",
            P{{"/post_process_prompts/[].id", {"p1", "p2"}}}},
        Row{"set_post_process_selected_prompt", {{"id", "p2"}}, prompts({"p1", "p2"}, "p1"), "",
            P{{"/post_process_selected_prompt_id", "p2"}}},
        Row{"set_post_process_selected_prompt", {{"id", "p3"}}, prompts({"p1", "p2"}, "p1"),
            "Prompt with id 'p3' not found", P{{"/post_process_selected_prompt_id", "p1"}}},
        Row{"update_custom_words", {{"words", {" Åsa", "Åsa", "k8s "}}}, {}, "",
            P{{"/custom_words", {" Åsa", "Åsa", "k8s "}}}},
        Row{"update_custom_words", {{"words", FileJson::array()}},
            [](AppSettings& s) { s.custom_words = {"a"}; }, "", P{{"/custom_words", FileJson::array()}}},
        Row{"update_custom_words", {{"words", {"a", 1}}}, {},
            "invalid args `words` for command `update_custom_words`: invalid type: integer `1`, expected a string",
            {}}),
    [](const auto& info) { return std::to_string(info.index) + "_" + info.param.command; });

// --- Prompt ids -------------------------------------------------------------------------

TEST(PromptIds, TakeTheMillisecondOrTheNextFreeOne) {
  // Only the ids matter for finding a free one, so names and texts stay empty.
  auto with = [](std::vector<std::string> ids) {
    std::vector<LLMPrompt> out;
    for (auto& id : ids) out.push_back(LLMPrompt{id, "", ""});
    return out;
  };
  EXPECT_EQ(settings_commands::next_prompt_id({}, 1700000000123), "prompt_1700000000123");
  // The number is taken from the time given and raised until the id is free: 5 is in use, so 6 is
  // the answer.
  EXPECT_EQ(settings_commands::next_prompt_id(with({"prompt_5"}), 5), "prompt_6");
  // The list order does not matter. 5 and 6 are both in use although 6 comes first, so the search
  // ends at 7.
  EXPECT_EQ(settings_commands::next_prompt_id(with({"prompt_6", "prompt_5"}), 5), "prompt_7");
  // A higher id in use does not push the number up: 5 itself is free, so the result is 5 and not
  // one more than the largest.
  EXPECT_EQ(settings_commands::next_prompt_id(with({"prompt_6"}), 5), "prompt_5");
}

TEST_F(ConfigCommands, AddedPromptsGoLastWithDistinctIdsAndTheSelectionStays) {
  ASSERT_TRUE(settings::update_settings(*app_, prompts({"p1"}, "p1")));
  // Collects the expected order, starting with the seeded prompt, and is later compared with the
  // stored list.
  std::vector<std::string> ids{"p1"};
  // Back to back, most land in one millisecond.
  for (int i = 0; i < 20; ++i) {
    auto reply = invoke("add_post_process_prompt", {{"name", "n" + std::to_string(i)}, {"prompt", ""}});
    ASSERT_TRUE(reply) << reply.error();
    const std::string id = reply->at("id");
    ASSERT_TRUE(id.starts_with("prompt_")) << id;
    // 7 is the length of "prompt_", so the search starts right behind the prefix and must find
    // nothing but digits.
    EXPECT_EQ(id.find_first_not_of("0123456789", 7), std::string::npos) << id;
    // Comparing the texts holds the reply to these three fields; an additional one would show.
    EXPECT_EQ(reply->dump(), Json({{"id", id}, {"name", "n" + std::to_string(i)}, {"prompt", ""}}).dump());
    ids.push_back(id);
  }
  // A set drops duplicates, so equal sizes mean that the 21 ids differ from one another.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  // Equality of the arrays includes the order, which proves that new prompts were appended and not
  // inserted elsewhere.
  EXPECT_EQ(stored("/post_process_prompts/[].id"), FileJson(ids));
  EXPECT_EQ(stored("/post_process_selected_prompt_id"), "p1");
  // Every one of them can be deleted again, down to the last.
  for (size_t i = 1; i < ids.size(); ++i) ASSERT_TRUE(invoke("delete_post_process_prompt", {{"id", ids[i]}}));
  EXPECT_EQ(invoke("delete_post_process_prompt", {{"id", "p1"}}).error(), "Cannot delete the last prompt");
}

// --- Post-processing switch and its shortcut ---------------------------------------------

TEST_F(ConfigCommands, TheSwitchRegistersOrUnregistersTheBindingAndDropsItsAnswer) {
  // The repeated true shows that an unchanged value is not skipped: the binding is registered
  // again each time the command runs.
  for (bool enabled : {true, true, false}) {
    auto reply = invoke("change_post_process_enabled_setting", {{"enabled", enabled}});
    ASSERT_TRUE(reply) << reply.error();  // the register hook's failure is not the reply
    EXPECT_EQ(stored("/post_process_enabled"), enabled);
  }
  // The hooks receive the binding itself, so its id appears in the record; the false at the end
  // gives the single unregister call.
  EXPECT_EQ(shortcut_calls_, (std::vector<std::string>{"register transcribe_with_post_process",
                                                        "register transcribe_with_post_process",
                                                        "unregister transcribe_with_post_process"}));
}

TEST(ConfigCommandsWithoutHooks, TheSwitchStoresAndTheModelListIsNotAvailable) {
  testing::AppTempDir temp{"murvelle_cfgcmd"};
  auto app = platform::FakeShell::create(temp.path());
  ipc::Dispatcher dispatcher(app);
  ASSERT_TRUE(register_settings_commands(dispatcher));
  testing::LogCapture log;
  // Waits for the answer, so it works whether a command replies at once or from another thread.
  // The promise is shared because the callback may be copied and must keep it alive until the
  // answer arrives.
  auto call = [&](const char* command, Json args) {
    auto answered = std::make_shared<std::promise<Result<Json>>>();
    EXPECT_TRUE(dispatcher.dispatch({"main", command, std::move(args)},
                                    [answered](Result<Json> r) { answered->set_value(std::move(r)); }));
    return answered->get_future().get();
  };
  ASSERT_TRUE(call("change_post_process_enabled_setting", {{"enabled", true}}));
  EXPECT_TRUE(settings::load_settings(*app).post_process_enabled);
  // Without a hook the switch still succeeds and leaves only a debug line about the shortcut, not
  // a warning or an error.
  EXPECT_TRUE(log.contains("[murvelle_lib::shortcut][DEBUG] No shortcut service in this build; "
                           "'transcribe_with_post_process' left as it was"));
  // Here a missing hook is an error, since there is no list to give back; an empty list would
  // claim that the provider has no models.
  auto models = call("fetch_post_process_models", {{"providerId", "openai"}});
  ASSERT_FALSE(models);
  EXPECT_EQ(models.error(), "fetch_post_process_models is not available in this build");
  // The dictation flow owns these two.
  EXPECT_FALSE(dispatcher.has_handler("transcribe_file"));
  EXPECT_FALSE(dispatcher.has_handler("get_file_transcription_entries"));
}

TEST_F(ConfigCommands, TheModelListComesFromItsHookForTheProviderAsked) {
  // The hook is taken at registration: a dispatcher of its own.
  ipc::Dispatcher dispatcher(app_);
  settings_commands::PostProcessHooks hooks;
  // Builds the names from the provider it is given, so the answer proves which provider was passed
  // on. "down" plays a provider that cannot be reached.
  hooks.fetch_models = [](platform::Shell&, const std::string& provider) -> settings_commands::Reply {
    if (provider == "down") return fail("Failed to fetch models: 503");
    return Json::array({provider + "-small", provider + "-large"});
  };
  ASSERT_TRUE(register_settings_commands(dispatcher, hooks));
  auto call = [&](const char* provider) {
    auto answered = std::make_shared<std::promise<Result<Json>>>();
    EXPECT_TRUE(dispatcher.dispatch({"main", "fetch_post_process_models", {{"providerId", provider}}},
                                    [answered](Result<Json> r) { answered->set_value(std::move(r)); }));
    return answered->get_future().get();
  };
  EXPECT_EQ(call("groq")->dump(), R"(["groq-small","groq-large"])");
  // The failure of the hook arrives word for word, with nothing put before or after it.
  EXPECT_EQ(call("down").error(), "Failed to fetch models: 503");
}

// Sends one key by three routes: the transcription setting, a provider's key and the key inside a
// config record. A new command that takes a key belongs here as well.
TEST_F(ConfigCommands, NoKeyReachesTheLog) {
  const std::string key = "sk-do-not-log-4711";
  ASSERT_TRUE(invoke("change_api_key_setting", {{"apiKey", key}}));
  ASSERT_TRUE(invoke("change_post_process_api_key_setting", {{"providerId", "groq"}, {"apiKey", key}}));
  Json c = config_json("K", "keyed");
  c["api_key"] = key;
  ASSERT_TRUE(invoke("add_llm_config", {{"config", c}}));
  // Shows that the key really was stored. Otherwise the search of the log would also pass if the
  // commands had done nothing.
  EXPECT_EQ(stored("/api_key"), key);
  EXPECT_EQ(stored("/post_process_api_keys/groq"), key);
  // Looks at captured lines of whatever level or module, not just the warnings, since a debug line
  // would give the key away just as well.
  for (const auto& line : log_.lines()) {
    EXPECT_EQ(line.find(key), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace murvelle::commands
