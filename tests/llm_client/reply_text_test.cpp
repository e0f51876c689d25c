/*
 * Checks three string cleaners by comparing their output with exact expected text.
 */
#include <gtest/gtest.h>

#include "llm_client/llm_client.hpp"

namespace murvelle::llm_client {
namespace {

TEST(ReplyText, StripThinkBlock) {
  // Only a closed block at the start, after optional whitespace, goes.
  const std::pair<const char*, const char*> cases[] = {
      {"  <think>plan</think>\nHello ", "Hello "},
      {"<think>never closed", "<think>never closed"},
      {"Hello <think>x</think>", "Hello <think>x</think>"},
      {"  plain", "  plain"},
      {"<think>a</think>b</think>c", "b</think>c"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_think_block(in), out) << in;
}

TEST(ReplyText, StripInvisibleCharsAndPlaceholder) {
  // The literal is split because "e" would extend the hex escape.
  EXPECT_EQ(strip_invisible_chars("\xef\xbb\xbfone\xe2\x80\x8btwo\xe2\x80\x8c\xe2\x80\x8d \xe2\x81\xa0" "end"),
            "onetwo \xe2\x81\xa0" "end");
  // Trimming the ends leaves two inner spaces.
  EXPECT_EQ(strip_output_placeholder("  Fix: ${output} and ${output}\n"), "Fix:  and");
}

}  // namespace
}  // namespace murvelle::llm_client
