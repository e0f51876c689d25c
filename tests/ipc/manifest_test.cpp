// The command manifest, the table built from it and the UI's methods agree.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "ipc/command_table.hpp"

namespace murvelle::ipc {
namespace {

// Reads the manifest from the source tree, with the directory macro joined to the path at compile
// time. An absent or malformed file makes parse throw, which fails the calling test.
nlohmann::json manifest() {
  std::ifstream in(MURVELLE_SOURCE_DIR "/src/ipc/commands.json");
  return nlohmann::json::parse(in)["commands"];
}

TEST(Manifest, HoldsTheCommandsOfTheContract) {
  const auto commands = manifest();
  // Fatal, because the checks at the end index commands up to 125.
  ASSERT_EQ(commands.size(), 127u);
  std::map<std::string, int> kinds;
  int async = 0;
  std::set<std::string> names;
  for (const auto& c : commands) {
    const auto name = c["name"].get<std::string>();
    EXPECT_TRUE(names.insert(name).second) << name;
    EXPECT_GE(name.size(), 9u) << name;
    EXPECT_LE(name.size(), 42u) << name;
    ++kinds[c["result"]["kind"].get<std::string>()];
    async += c["async"].get<bool>();
  }
  // The three kinds add up to the whole manifest: 115 + 9 + 3 = 127. A command of some other kind
  // would upset one of these counts.
  EXPECT_EQ(kinds["fallible"], 115);
  EXPECT_EQ(kinds["value"], 9);
  EXPECT_EQ(kinds["nothing"], 3);
  EXPECT_EQ(async, 29);
  // Synchronous in the contract, but they wait on the engine lock: never on the main thread.
  for (const auto* name : {"get_model_load_status", "unload_model_manually"}) {
    // find_command returns an index into command_specs(), so a negative result must stop the test
    // before it is used as one.
    const int i = find_command(name);
    ASSERT_GE(i, 0) << name;
    EXPECT_FALSE(command_specs()[i].async) << name;
    EXPECT_TRUE(command_specs()[i].on_pool) << name;
  }
  EXPECT_EQ(commands[0]["name"], "change_binding");
  EXPECT_EQ(commands[73]["name"], "initialize_input_simulation");
  EXPECT_EQ(commands[123]["name"], "get_file_transcription_entries");
  EXPECT_EQ(commands[124]["name"], "get_settings_storage_problem");
  EXPECT_EQ(commands[125]["name"], "get_shortcut_problems");
}

TEST(Manifest, TheGeneratedTableIsTheManifest) {
  const auto commands = manifest();
  const auto specs = command_specs();
  ASSERT_EQ(specs.size(), commands.size());
  const std::map<std::string, ResultKind> kinds{
      {"nothing", ResultKind::Nothing}, {"value", ResultKind::Value}, {"fallible", ResultKind::Fallible}};
  // Both lists are walked with one index, so a table with the right commands in another order
  // fails too.
  for (size_t i = 0; i < specs.size(); ++i) {
    const auto& c = commands[i];
    const auto& s = specs[i];
    const auto name = c["name"].get<std::string>();
    EXPECT_EQ(s.name, name);
    // Looking a name up must lead back to its own position.
    EXPECT_EQ(find_command(name), static_cast<int>(i)) << name;
    EXPECT_EQ(s.async, c["async"].get<bool>()) << name;
    // An async command is on the pool anyway; a synchronous one is only with "pool" set to true,
    // and a missing key counts as false. This is how get_model_load_status can have async false
    // and on_pool true.
    EXPECT_EQ(s.on_pool, s.async || c.value("pool", false)) << name;
    // at() throws on a kind missing from the map, so a new kind has to be added there first.
    EXPECT_EQ(s.result, kinds.at(c["result"]["kind"])) << name;
    EXPECT_EQ(s.result_type, c["result"].value("type", "")) << name;
    EXPECT_EQ(s.doc, c["doc"].get<std::string>()) << name;
    ASSERT_EQ(s.args.size(), c["args"].size()) << name;
    for (size_t a = 0; a < s.args.size(); ++a) {
      EXPECT_EQ(s.args[a].key, c["args"][a]["key"].get<std::string>()) << name;
      EXPECT_EQ(s.args[a].name, c["args"][a]["name"].get<std::string>()) << name;
      EXPECT_EQ(s.args[a].type, c["args"][a]["type"].get<std::string>()) << name;
      EXPECT_EQ(s.args[a].optional, c["args"][a]["optional"].get<bool>()) << name;
    }
  }
}

TEST(Manifest, KeysAreTheLowerCamelCaseOfTheDeclaredNames) {
  for (const auto& spec : command_specs())
    for (const auto& arg : spec.args) {
      // Undoes the camel case: each capital becomes an underscore and its small letter, so
      // "someKey" gives "some_key". Digits get no underscore, and two capitals in a row would give
      // two.
      std::string snake;
      for (char ch : arg.key) {
        if (ch >= 'A' && ch <= 'Z') {
          snake += '_';
          snake += static_cast<char>(ch - 'A' + 'a');
        } else {
          snake += ch;
        }
      }
      EXPECT_EQ(snake, arg.name) << spec.name;
    }
}

TEST(Manifest, TheUiMethodsFollowTheManifest) {
  // Every method invokes its command by name with exactly the manifest's keys, in order.
  std::ifstream in(MURVELLE_SOURCE_DIR "/ui/src/shared/generated/commands.ts");
  // Stream buffer iterators keep the white space, which the search below depends on. The extra
  // parentheses stop the line from being read as a function declaration.
  std::string ts((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t pos = 0;
  for (const auto& spec : command_specs()) {
    // Builds the text to look for: ("name", { a, b }); with arguments a and b, or ("name");
    // without any. The spacing must match the generated file exactly.
    std::string call = "(\"" + std::string(spec.name) + "\"";
    if (!spec.args.empty()) {
      call += ", { ";
      for (size_t a = 0; a < spec.args.size(); ++a) call += (a ? ", " : "") + std::string(spec.args[a].key);
      call += " }";
    }
    call += ");";
    // Each search starts where the last match ended, so a method out of order is not found.
    const size_t found = ts.find(call, pos);
    ASSERT_NE(found, std::string::npos) << "no method in order for " << spec.name << ": " << call;
    pos = found + call.size();
  }
  EXPECT_EQ(ts.find("(\"", pos), std::string::npos) << "a method the manifest lacks";
}

}  // namespace
}  // namespace murvelle::ipc
