#include "utils/shared_library.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Declared only: no library defines it.
extern "C" int murvelle_test_absent(int);

namespace murvelle::utils {
namespace {

using Cos = double(double);

TEST(SharedLibrary, OpensResolvesOrNamesWhatIsMissing) {
  struct Case {
    std::vector<std::string> sonames;
    const char* symbol;
    std::string error;  // the start of the error; empty where `symbol` resolves
  };
  const Case cases[] = {
      {{"libm.so.6"}, "cos", ""},
      // Looked up in each library in turn: libc has no cos, and does not map libm.
      {{"libc.so.6", "libm.so.6"}, "cos", ""},
      {{"libmurvelle-absent.so.0"}, "cos", "cannot load libmurvelle-absent.so.0: "},
      // Every library is needed, not only the first.
      {{"libm.so.6", "libmurvelle-absent.so.7"}, "cos", "cannot load libmurvelle-absent.so.7: "},
      {{"libm.so.6"}, "murvelle_test_absent", "cannot load the maths library: murvelle_test_absent is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sonames.back() + " " + c.symbol);
    Result<void> outcome;
    Cos* fn = &::sqrt;  // a stale pointer must not survive a failed resolve
    if (auto library = SharedLibrary::open(c.sonames, "the maths library"))
      outcome = library->resolve(fn, c.symbol);
    else
      outcome = fail(library.error());
    if (c.error.empty()) {
      ASSERT_TRUE(outcome.has_value()) << outcome.error();
      ASSERT_NE(fn, nullptr);
      EXPECT_EQ(fn(0.0), 1.0);
      EXPECT_EQ(fn(3.141592653589793), -1.0);
      continue;
    }
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(outcome.error().starts_with(c.error)) << outcome.error();
    if (c.error.ends_with("is missing")) {
      EXPECT_EQ(outcome.error(), c.error);
      EXPECT_EQ(fn, nullptr);
    } else {
      EXPECT_GT(outcome.error().size(), c.error.size()) << "the loader's reason follows";
    }
  }
}

#define MURVELLE_TEST_PRESENT(X) X(strlen) X(getpid)
#define MURVELLE_TEST_WITH_ABSENT(X) X(strlen) X(murvelle_test_absent) X(getpid)

TEST(SharedLibrary, LoadsAWholeTableOrNone) {
  const auto present = MURVELLE_LIBRARY_LOAD(MURVELLE_TEST_PRESENT, {"libc.so.6"}, "the C library");
  ASSERT_TRUE(present.loaded()) << present.error;
  EXPECT_EQ(present.strlen("four"), 4u);
  EXPECT_EQ(present.getpid(), ::getpid());

  // Nothing is kept from a table that is not whole: callers look at `error` alone.
  const auto absent = MURVELLE_LIBRARY_LOAD(MURVELLE_TEST_WITH_ABSENT, {"libc.so.6"}, "the C library");
  EXPECT_FALSE(absent.loaded());
  EXPECT_EQ(absent.error, "cannot load the C library: murvelle_test_absent is missing");
  EXPECT_EQ(absent.strlen, nullptr);
  EXPECT_EQ(absent.murvelle_test_absent, nullptr);
  EXPECT_EQ(absent.getpid, nullptr);

  const auto unopened =
      MURVELLE_LIBRARY_LOAD(MURVELLE_TEST_PRESENT, {"libmurvelle-absent.so.0"}, "the C library");
  EXPECT_FALSE(unopened.loaded());
  EXPECT_TRUE(unopened.error.starts_with("cannot load libmurvelle-absent.so.0: ")) << unopened.error;
  EXPECT_EQ(unopened.strlen, nullptr);
}

TEST(SharedLibrary, TwoLoadsShareOneHandleThatOutlivesThem) {
  void* handle = nullptr;
  {
    auto first = SharedLibrary::open({"libz.so.1"}, "zlib");
    auto second = SharedLibrary::open({"libz.so.1"}, "zlib");
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(second.has_value()) << second.error();
    ASSERT_EQ(first->handles().size(), 1u);
    EXPECT_EQ(first->handles(), second->handles());
    EXPECT_EQ(first->find("zlibVersion"), second->find("zlibVersion"));
    EXPECT_NE(first->find("zlibVersion"), nullptr);
    handle = first->handles().front();
  }
  // The functions resolved from it are called until exit: it stays mapped.
  void* still = ::dlopen("libz.so.1", RTLD_NOW | RTLD_NOLOAD);
  EXPECT_EQ(still, handle);
  if (still) ::dlclose(still);  // only the reference taken just now
}

}  // namespace
}  // namespace murvelle::utils
