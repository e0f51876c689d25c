// The shell plugins the pages call directly, on the fake shell behind the grant gate.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include <fmt/format.h>

#include "app/page_plugins.hpp"
#include "platform/command_router.hpp"
#include "platform/fake/fake_dialogs.hpp"
#include "platform/fake/fake_shell.hpp"
#include "platform/opener.hpp"
#include "settings/settings_store.hpp"
#include "support/temp_dir.hpp"

namespace murvelle::page_plugins {
namespace {

namespace fs = std::filesystem;
using platform::Json;

// Records links instead of opening them. open_path fails with a text of its own, so a call that
// got this far could not be mistaken for one stopped by the grants.
class LinkOpener final : public platform::Opener {
 public:
  Result<void> open_path(const fs::path&) override { return fail("not a link"); }
  Result<void> open_url(const std::string& url) override {
    urls.push_back(url);
    return {};
  }
  std::vector<std::string> urls;
};

class PagePlugins : public ::testing::Test {
 protected:
  // Builds the shell, the plugins and a small file tree. Recordings and resources are the readable
  // places; the settings, the key and the letter lie outside them as bait.
  void SetUp() override {
    shell_ = platform::FakeShell::create(root_.path());
    shell_->manage<platform::Opener>(opener_);
    router_.add_plugin(make_app_plugin({"Murvelle", "1.1.1", "com.ostrel58.murvelle"}));
    router_.add_plugin(make_resources_plugin());
    router_.add_plugin(make_fs_plugin(root_.path() / "resources"));
    router_.add_plugin(make_opener_plugin());
    // From here on a command needs a grant for the calling window, and without one it fails with
    // the "not allowed by ACL" text.
    router_.enforce_grants(true);
    ASSERT_EQ(router_.setup_plugins(*shell_), 0);
    for (const char* dir : {"data/recordings/2026", "resources", "docs"}) fs::create_directories(root_.path() / dir);
    // The length is given because the content has a zero byte in the middle; a plain literal would
    // end after RIFF.
    write("data/recordings/2026/take.wav", std::string("RIFF\0\xff", 6));
    write("data/settings_store.json", "{}");
    write("data/secrets.key", "k");
    write("resources/tray.png", "png");
    write("docs/letter.txt", "private");
    // The link lies in a readable folder but leads to the key outside it.
    fs::create_symlink(root_.path() / "data/secrets.key", root_.path() / "data/recordings/key-link");
  }
  void write(const std::string& rel, const std::string& bytes) {
    // The temporary stream closes at once, so the bytes are on disk when write returns. The parent
    // folder must already exist.
    std::ofstream(root_.path() / rel, std::ios::binary) << bytes;
  }
  // A page call through the same gate as the real shells' bridge; every plugin here answers at once.
  Result<Json> invoke(const std::string& window, const std::string& command, Json args = Json::object()) {
    // Stays in place if the callback is not called, so a missing reply shows up as an error.
    Result<Json> got = fail("no reply");
    router_.dispatch({window, command, std::move(args)}, [&](Result<Json> r) { got = std::move(r); });
    return got;
  }
  std::string at(const std::string& rel) const { return (root_.path() / rel).string(); }

  testing::TempDir root_{"page_plugins"};
  std::shared_ptr<platform::FakeShell> shell_;
  platform::CommandRouter router_;
  // Shared with the shell, so a test can read the recorded links after the calls.
  std::shared_ptr<LinkOpener> opener_ = std::make_shared<LinkOpener>();
};

TEST_F(PagePlugins, AppAnswersWhoTheProgramIsToBothWindows) {
  for (const char* window : {"main", "recording_overlay"}) {
    EXPECT_EQ(invoke(window, "plugin:app|version").value(), Json("1.1.1"));
    EXPECT_EQ(invoke(window, "plugin:app|name").value(), Json("Murvelle"));
    EXPECT_EQ(invoke(window, "plugin:app|identifier").value(), Json("com.ostrel58.murvelle"));
    EXPECT_EQ(invoke(window, "plugin:app|supports_multiple_windows").value(), Json(true));
  }
  // The main window may call the plugin's queries but not this command, and a window with an
  // unknown label gets none of them.
  EXPECT_EQ(invoke("main", "plugin:app|app_hide").error(), "Command plugin:app|app_hide not allowed by ACL");
  EXPECT_EQ(invoke("settings", "plugin:app|version").error(), "Command plugin:app|version not allowed by ACL");
}

TEST_F(PagePlugins, FsReadsRecordingsAndResourcesOnly) {
  auto got = invoke("main", "plugin:fs|read_file", {{"path", at("data/recordings/2026/take.wav")}});
  ASSERT_TRUE(got) << got.error();
  // The reply is binary: RIFF, then the bytes 0 and 255, which would not survive as JSON text.
  EXPECT_EQ(*got, Json::binary({82, 73, 70, 70, 0, 255}));
  EXPECT_EQ(invoke("main", "plugin:fs|read_file", {{"path", at("resources/tray.png")}}).value(),
            Json::binary({112, 110, 103}));
  // Files beside the recordings, a path that climbs out with "..", a link that leads out, a file
  // elsewhere and the recordings folder itself. The error repeats the path as it was asked for and
  // does not reveal where the link leads.
  for (const char* rel : {"data/settings_store.json", "data/secrets.key", "data/recordings/../secrets.key",
                          "data/recordings/key-link", "docs/letter.txt", "data/recordings"}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(invoke("main", "plugin:fs|read_file", {{"path", at(rel)}}).error(), "forbidden path: " + at(rel));
  }
  // A relative path is refused, even one that names the recordings folder.
  EXPECT_EQ(invoke("main", "plugin:fs|read_file", {{"path", "recordings/take.wav"}}).error(),
            "forbidden path: recordings/take.wav");
  EXPECT_EQ(invoke("main", "plugin:fs|read_file", Json::object()).error(),
            "command read_file missing required key path");
  // A missing file inside the scope gets the open error, not the scope error.
  EXPECT_EQ(invoke("main", "plugin:fs|read_file", {{"path", at("data/recordings/gone.wav")}}).error(),
            "failed to open file at path: " + at("data/recordings/gone.wav"));
  // A pipe in scope would hold the reading thread until someone writes to it.
  ASSERT_EQ(::mkfifo(at("data/recordings/pipe.wav").c_str(), 0600), 0);
  for (const char* command : {"plugin:fs|read_file", "plugin:fs|open"})
    EXPECT_EQ(invoke("main", command, {{"path", at("data/recordings/pipe.wav")}}).error(),
              "failed to open file at path: " + at("data/recordings/pipe.wav"))
        << command;
  EXPECT_EQ(invoke("main", "plugin:fs|write_file", {{"path", at("data/recordings/x")}}).error(),
            "Command plugin:fs|write_file not allowed by ACL");
}

// An opened recording gives its size and its header alone; the id closes through resources.
TEST_F(PagePlugins, FsReadsAnOpenedRecordingInPieces) {
  // 3 MiB, three times what a single read may ask for.
  std::string body(3 << 20, '\x7f');
  write("data/recordings/long.wav", "RIFFhead" + body);
  auto opened = invoke("main", "plugin:fs|open", {{"path", at("data/recordings/long.wav")}, {"options", {{"read", true}}}});
  ASSERT_TRUE(opened) << opened.error();
  const Json rid = *opened;
  // 8 bytes of header and 3,145,728 of body.
  EXPECT_EQ(invoke("main", "plugin:fs|fstat", {{"rid", rid}}).value().at("size"), Json(8 + body.size()));
  EXPECT_EQ(invoke("main", "plugin:fs|read", {{"rid", rid}, {"len", 4}}).value(), Json::binary({'R', 'I', 'F', 'F'}));
  // The same call returns the next four bytes: the opened file keeps its position between reads.
  EXPECT_EQ(invoke("main", "plugin:fs|read", {{"rid", rid}, {"len", 4}}).value(), Json::binary({'h', 'e', 'a', 'd'}));
  // 3,145,728 is above the limit of 1,048,576 and is refused outright, not cut down to it.
  EXPECT_EQ(invoke("main", "plugin:fs|read", {{"rid", rid}, {"len", 3 << 20}}).error(),
            "invalid args `len` for command `read`: expected a length from 0 to 1048576");
  // Opened files live in the table that the resources plugin closes from, so the two plugins share
  // their ids.
  EXPECT_TRUE(invoke("main", "plugin:resources|close", {{"rid", rid}}));
  EXPECT_EQ(invoke("main", "plugin:fs|read", {{"rid", rid}, {"len", 4}}).error(),
            fmt::format("resource id {} is invalid", rid.get<uint64_t>()));

  // The end of a small file: what there is, then nothing.
  auto small = invoke("main", "plugin:fs|open", {{"path", at("data/recordings/2026/take.wav")}}).value();
  // Asking for more than is left returns the six bytes there are. The next read gives an empty
  // binary value, which is how a page recognises the end.
  EXPECT_EQ(invoke("main", "plugin:fs|read", {{"rid", small}, {"len", 4096}}).value(), Json::binary({82, 73, 70, 70, 0, 255}));
  EXPECT_EQ(invoke("main", "plugin:fs|read", {{"rid", small}, {"len", 4096}}).value(), Json::binary({}));
  // The size is that of the whole file, even after everything has been read.
  EXPECT_EQ(invoke("main", "plugin:fs|fstat", {{"rid", small}}).value().at("size"), Json(6));

  // The scope of read_file; only reading; an id that is no opened file.
  EXPECT_EQ(invoke("main", "plugin:fs|open", {{"path", at("data/secrets.key")}}).error(), "forbidden path: " + at("data/secrets.key"));
  EXPECT_EQ(invoke("main", "plugin:fs|open", {{"path", at("data/recordings/2026/take.wav")}, {"options", {{"write", true}}}}).error(),
            "opening a file to write is not allowed");
  // This folder lies inside the scope, so the path is accepted and the open itself fails.
  EXPECT_EQ(invoke("main", "plugin:fs|open", {{"path", at("data/recordings/2026")}}).error(),
            "failed to open file at path: " + at("data/recordings/2026"));
  // A live id whose resource is an int: the file commands must check the type, and they answer as
  // if the id did not exist.
  const uint64_t other = shell_->try_state<Resources>()->add(std::make_shared<int>(1));
  EXPECT_EQ(invoke("main", "plugin:fs|fstat", {{"rid", other}}).error(), fmt::format("resource id {} is invalid", other));
  // There is no default length.
  EXPECT_EQ(invoke("main", "plugin:fs|read", {{"rid", small}}).error(), "command read missing required key len");
}

TEST_F(PagePlugins, OpenerOpensWebAndMailLinksOnly) {
  for (const char* url : {"https://murvelle.app/notes", "mailto:help@murvelle.app"})
    EXPECT_TRUE(invoke("main", "plugin:opener|open_url", {{"url", url}})) << url;
  // Both addresses are well formed, so it is the scheme that gets them refused.
  for (const char* url : {"ftp://example.org/f", "file:///etc/passwd"})
    EXPECT_EQ(invoke("main", "plugin:opener|open_url", {{"url", url}}).error(),
              std::string("Not allowed to open url ") + url);
  EXPECT_EQ(invoke("main", "plugin:opener|open_url", Json::object()).error(),
            "command open_url missing required key url");
  EXPECT_EQ(invoke("main", "plugin:opener|open_path", {{"path", "/"}}).error(),
            "Command plugin:opener|open_path not allowed by ACL");
  // Exactly the two accepted links, in order: the refused ones did not reach the opener.
  EXPECT_EQ(opener_->urls, (std::vector<std::string>{"https://murvelle.app/notes", "mailto:help@murvelle.app"}));
}

TEST_F(PagePlugins, ClosingAnUnknownResourceIsRefused) {
  EXPECT_EQ(invoke("main", "plugin:resources|close", {{"rid", 7}}).error(), "resource id 7 is invalid");
  // A number in quotes is not converted; it fails as a wrong type before any lookup.
  EXPECT_EQ(invoke("main", "plugin:resources|close", {{"rid", "7"}}).error(),
            "invalid args `rid` for command `close`: expected a resource id");
  EXPECT_EQ(invoke("main", "plugin:resources|close", Json::object()).error(),
            "command close missing required key rid");
}

class DialogPlugin : public PagePlugins {
 protected:
  // The base builds the shell first. The dialogs are managed before the plugins are set up for a
  // second time, now with the dialog plugin among them.
  void SetUp() override {
    PagePlugins::SetUp();
    shell_->manage<platform::Dialogs>(dialogs_);
    router_.add_plugin(make_dialog_plugin());
    ASSERT_EQ(router_.setup_plugins(*shell_), 0);
  }
  // Starts a call; the dialog opens once the main loop runs the posted work.
  std::shared_ptr<std::optional<Result<Json>>> start(const std::string& command, Json args) {
    // The reply comes after start has returned, once the test answers the dialog, so the slot is
    // shared with the callback. An empty optional means no answer yet.
    auto got = std::make_shared<std::optional<Result<Json>>>();
    router_.dispatch({"main", command, std::move(args)}, [got](Result<Json> r) { *got = std::move(r); });
    shell_->run_pending();
    return got;
  }
  std::shared_ptr<platform::FakeDialogs> dialogs_ = std::make_shared<platform::FakeDialogs>();
};

TEST_F(DialogPlugin, MessageBoxesShowTheirTextAndAnswerTheButton) {
  using platform::MessageButtons;
  using platform::MessageLevel;
  struct Case {
    const char* command;
    Json kind;
    MessageLevel level;
    MessageButtons buttons;
    bool yes;
    Json reply;
  };
  // ask has Yes and No, confirm has OK and Cancel, and both reply with a boolean. message has one
  // button and replies null. A null kind counts as info.
  for (const auto& c : std::vector<Case>{
           {"ask", "warning", MessageLevel::Warning, MessageButtons::YesNo, true, Json(true)},
           {"ask", "warning", MessageLevel::Warning, MessageButtons::YesNo, false, Json(false)},
           {"confirm", "error", MessageLevel::Error, MessageButtons::OkCancel, true, Json(true)},
           {"confirm", nullptr, MessageLevel::Info, MessageButtons::OkCancel, false, Json(false)},
           {"message", "info", MessageLevel::Info, MessageButtons::Ok, true, Json()},
       }) {
    SCOPED_TRACE(std::string(c.command) + (c.yes ? " yes" : " no"));
    auto got = start(std::string("plugin:dialog|") + c.command,
                     {{"message", "Delete \"Small\"?"}, {"title", "Delete Model"}, {"kind", c.kind}});
    ASSERT_FALSE(got->has_value()) << "answered before the user did";
    // The empty braces at the end are the default button texts, which match the language the test
    // starts with.
    ASSERT_EQ(dialogs_->message(),
              (platform::MessageDialog{"main", "Delete Model", "Delete \"Small\"?", c.level, c.buttons, {}}));
    ASSERT_TRUE(dialogs_->answer_message(c.yes));
    ASSERT_TRUE(got->has_value());
    ASSERT_TRUE(**got) << (*got)->error();
    // The three stars go through the shared pointer, the optional and the result.
    EXPECT_EQ(***got, c.reply);
  }
}

// The buttons speak the interface language and the dialog reads in its direction, whatever
// the process locale says.
TEST_F(DialogPlugin, DialogsTakeTheInterfaceLanguagesWordsAndDirection) {
  struct Case {
    const char* language;
    platform::DialogTexts texts;
  };
  // The default texts stand for English. The last field is true for the languages written from
  // right to left, here Arabic and Hebrew.
  for (const auto& c : std::vector<Case>{
           {"en", {}},
           {"de", {"Ja", "Nein", "OK", "Abbrechen", "Öffnen", "Speichern", false}},
           {"ar", {"نعم", "لا", "موافق", "إلغاء", "فتح", "حفظ", true}},
           {"he", {"כן", "לא", "אישור", "ביטול", "פתיחה", "שמירה", true}},
           {"zh-TW", {"是", "否", "確定", "取消", "開啟", "儲存", false}},
       }) {
    SCOPED_TRACE(c.language);
    // The language changes while the plugin stays the same, so the texts have to be looked up for
    // each dialog and not once at setup.
    ASSERT_TRUE(settings::update_settings(*shell_, [&](settings::AppSettings& s) { s.app_language = c.language; }));
    start("plugin:dialog|ask", {{"message", "m"}});
    ASSERT_TRUE(dialogs_->message());
    EXPECT_EQ(dialogs_->message()->texts, c.texts);
    // Closes the dialog so that it is not still open in the next step.
    ASSERT_TRUE(dialogs_->answer_message(false));
    start("plugin:dialog|save", Json::object());
    ASSERT_TRUE(dialogs_->file());
    EXPECT_EQ(dialogs_->file()->texts, c.texts);
    dialogs_->answer_file(std::nullopt);
  }
}

TEST_F(DialogPlugin, OpenTakesThePagesOptionsAndAnswersPathOrNull) {
  const Json audio = {{"options",
                       {{"multiple", false},
                        {"directory", false},
                        {"filters", {{{"name", "Audio Files"}, {"extensions", {"wav", "mp3"}}}}}}}};
  auto got = start("plugin:dialog|open", audio);
  ASSERT_EQ(dialogs_->file(),
            (platform::FileDialog{"main", "", {{"Audio Files", {"wav", "mp3"}}}, std::nullopt, false, false, false, {}}));
  // One chosen file comes back as a plain string, with the space in its name unchanged.
  dialogs_->answer_file(std::vector<std::string>{"/tmp/a b.wav"});
  EXPECT_EQ(got->value().value(), Json("/tmp/a b.wav"));

  got = start("plugin:dialog|open", audio);
  // No value stands for a cancelled dialog, and the page receives null.
  dialogs_->answer_file(std::nullopt);
  EXPECT_EQ(got->value().value(), Json());

  got = start("plugin:dialog|open", {{"options", {{"multiple", true}, {"directory", true}, {"title", "Pick"}}}});
  ASSERT_EQ(dialogs_->file(), (platform::FileDialog{"main", "Pick", {}, std::nullopt, false, true, true, {}}));
  dialogs_->answer_file(std::vector<std::string>{"/a", "/b"});
  // With multiple set, the reply is an array of paths.
  EXPECT_EQ(got->value().value(), Json::array({"/a", "/b"}));

  // The multiple option has no effect on a save dialog: the expected dialog leaves it off, and the
  // reply is a single string.
  got = start("plugin:dialog|save", {{"options", {{"defaultPath", "/tmp/out.txt"}, {"multiple", true}}}});
  ASSERT_EQ(dialogs_->file(), (platform::FileDialog{"main", "", {}, "/tmp/out.txt", true, false, false, {}}));
  dialogs_->answer_file(std::vector<std::string>{"/tmp/out.txt"});
  EXPECT_EQ(got->value().value(), Json("/tmp/out.txt"));
}

TEST_F(DialogPlugin, BadArgumentsAreRefusedWithoutADialog) {
  struct Case {
    const char* command;
    Json args;
    const char* error;
  };
  for (const auto& c : std::vector<Case>{
           {"ask", {{"title", "t"}}, "command ask missing required key message"},
           {"ask", {{"message", "m"}, {"kind", "loud"}},
            "invalid args `kind` for command `ask`: expected \"info\", \"warning\" or \"error\""},
           {"open", {{"options", "all"}}, "invalid args `options` for command `open`: expected an object"},
           {"open", {{"options", {{"multiple", "yes"}}}},
            "invalid args `options` for command `open`: `multiple` has the wrong type"},
           {"open", {{"options", {{"filters", {{{"name", "A"}, {"extensions", {"wav", 3}}}}}}}},
            "invalid args `options` for command `open`: `filters` has the wrong type"},
       }) {
    auto got = start(std::string("plugin:dialog|") + c.command, c.args);
    // The reply is already there after start, although no dialog was answered: the arguments are
    // checked before anything is shown.
    ASSERT_TRUE(got->has_value()) << c.command;
    EXPECT_EQ((*got)->error(), c.error);
  }
  // Counted once after all cases, so a dialog left open by one of them would fail here.
  EXPECT_EQ(dialogs_->open_count(), 0u);
}

TEST_F(PagePlugins, DialogsAreNotAvailableWithoutAShellThatShowsThem) {
  // This fixture manages no Dialogs, yet the plugin's setup still succeeds. The call passes the
  // grants and is then refused with its own message instead of being left without a reply.
  router_.add_plugin(make_dialog_plugin());
  ASSERT_EQ(router_.setup_plugins(*shell_), 0);
  EXPECT_EQ(invoke("main", "plugin:dialog|ask", {{"message", "m"}}).error(),
            "plugin:dialog|ask is not available in this build");
}

}  // namespace
}  // namespace murvelle::page_plugins
