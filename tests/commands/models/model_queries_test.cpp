/*
 * Sends get_model_info and get_available_models through a dispatcher, the way a page would, and
 * checks the JSON that comes back. The fixture creates a model manager, manages it on a second
 * shell and routes that shell's invocations to the dispatcher. Tests insert entries straight into
 * the manager, then compare the reply with fixed text or, for the list, with what the manager
 * itself returns. The manager has to be managed on the shell before a command is invoked, since
 * the commands are given nothing but the dispatcher to find it through.
 */
#include "commands/models/model_queries.hpp"

#include <gtest/gtest.h>

#include "ipc/dispatcher.hpp"
#include "managers/model/model_fixtures.hpp"

namespace murvelle::commands {
namespace {

using managers::model::ModelManager;

class ModelQueries : public managers::model::testing::ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    manager_ = make_manager();
    ASSERT_TRUE(manager_);
    // The page side: its own shell, so no handle refers back to the one the manager holds.
    bridge_ = platform::FakeShell::create(root_ / "bridge");
    bridge_->manage(manager_);
    dispatcher_ = std::make_shared<ipc::Dispatcher>(bridge_);
    ASSERT_TRUE(register_model_query_commands(*dispatcher_));
    // The shell keeps this handler and the dispatcher is built from the shell, so a strong capture
    // could leave the two keeping each other alive.
    bridge_->set_invoke_handler([d = std::weak_ptr(dispatcher_)](const platform::InvokeRequest& request,
                                                                 platform::InvokeReply reply) {
      // A dead dispatcher and an undispatched command get the same answer; the short circuit keeps
      // a null pointer from being dereferenced.
      if (auto live = d.lock(); !live || !live->dispatch(request, reply)) reply(fail("not found"));
    });
  }
  void TearDown() override {
    // Members are destroyed only after TearDown returns, so the manager and both shells still
    // exist while the dispatcher shuts down.
    dispatcher_->shutdown();
    ManagerTest::TearDown();
  }
  std::shared_ptr<ModelManager> manager_;
  std::shared_ptr<platform::FakeShell> bridge_;
  std::shared_ptr<ipc::Dispatcher> dispatcher_;
};

TEST_F(ModelQueries, OneModelKeyByKey) {
  catalog::ModelInfo a;
  a.id = "zz-url";
  // Holds real quotes and a real newline, so the reply must escape both to match the raw text
  // expected below.
  a.name = "Say \"hi\"\nthere";
  a.description = "d";
  a.filename = "f.bin";
  a.source = catalog::UrlSource{"https://x/f.bin", std::nullopt};
  a.size_mb = 12;
  // As a float this is not exactly 0.85, and widened to double it would print as
  // 0.8500000238418579. The expected text has 0.85, so the score must be written in its short
  // form.
  a.accuracy_score = 0.85f;
  a.speed_score = 1.0f;
  a.engine_type = catalog::EngineType::GigaAM;
  manager_->insert_or_replace(a);
  catalog::ModelInfo b = a;
  b.id = "zz-hub";
  b.name = "b";
  b.source = catalog::HuggingFaceSource{"org/m", "main"};
  // JSON has no number for infinity; the reply is expected to hold null here.
  b.accuracy_score = std::numeric_limits<float>::infinity();
  b.supported_languages = {"en", "de"};
  manager_->insert_or_replace(b);
  // Copied from a, not b, so the score is finite and the language list empty again.
  catalog::ModelInfo c = a;
  c.id = "zz-local";
  c.name = "c";
  c.source = catalog::LocalSource{};
  c.is_custom = true;
  manager_->insert_or_replace(c);

  // The run of members that all three entries share. It ends in a comma because accuracy_score
  // follows it.
  const std::string tail =
      R"("size_mb":12,"is_downloaded":false,"is_downloading":false,"partial_size":0,"is_directory":false,)"
      R"("engine_type":"GigaAM",)";
  struct Case {
    std::string id;
    std::string json;
  } cases[] = {
      {"zz-url", R"({"id":"zz-url","name":"Say \"hi\"\nthere","description":"d","filename":"f.bin",)"
                 R"("source":{"Url":{"url":"https://x/f.bin","sha256":null}},)" +
                     tail +
                     R"("accuracy_score":0.85,"speed_score":1.0,"supports_translation":false,"is_recommended":false,)"
                     R"("supported_languages":[],"supports_language_selection":false,"is_custom":false,)"
                     R"("supports_streaming":false,"supports_language_detection":false,"runnable":true})"},
      {"zz-hub", R"({"id":"zz-hub","name":"b","description":"d","filename":"f.bin",)"
                 R"("source":{"HuggingFace":{"repo_id":"org/m","revision":"main"}},)" +
                     tail +
                     R"("accuracy_score":null,"speed_score":1.0,"supports_translation":false,"is_recommended":false,)"
                     R"("supported_languages":["en","de"],"supports_language_selection":false,"is_custom":false,)"
                     R"("supports_streaming":false,"supports_language_detection":false,"runnable":true})"},
      {"zz-local", R"({"id":"zz-local","name":"c","description":"d","filename":"f.bin","source":"Local",)" + tail +
                       R"("accuracy_score":0.85,"speed_score":1.0,"supports_translation":false,"is_recommended":false,)"
                       R"("supported_languages":[],"supports_language_selection":false,"is_custom":true,)"
                       R"("supports_streaming":false,"supports_language_detection":false,"runnable":true})"},
      {"ZZ-URL", "null"},
      {"zz-url ", "null"},
      {"nobody", "null"},
  };
  for (const auto& k : cases) {
    auto r = bridge_->invoke("main", "get_model_info", {{"modelId", k.id}});
    ASSERT_TRUE(r.has_value()) << r.error();
    // Compared as text, so the order of keys and the form of numbers count too. The last three ids
    // (wrong case, trailing space, unknown) give a successful null, not an error.
    EXPECT_EQ(r->dump(), k.json) << k.id;
  }
  // A missing modelId is refused, unlike an id that matches nothing.
  auto refused = bridge_->invoke("main", "get_model_info", platform::Json::object());
  EXPECT_FALSE(refused.has_value());
}

TEST_F(ModelQueries, ListInTheManagersOrder) {
  auto r = bridge_->invoke("main", "get_available_models");
  ASSERT_TRUE(r.has_value()) << r.error();
  const auto expected = manager_->get_available_models();
  // Stops the test on a mismatch, because the loops below index the reply by the manager's count.
  ASSERT_EQ(r->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ((*r)[i]["id"], expected[i].id);
  // The twenty members of the contract and whether this build runs the model.
  EXPECT_EQ((*r)[0].size(), 21u);
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ((*r)[i]["runnable"], expected[i].runnable) << expected[i].id;
}

}  // namespace
}  // namespace murvelle::commands
