/*
 * Checks the text side of hotkeys: parsing, the printed and debug forms, the error messages, and
 * the rule that matches required modifiers against held ones. Accepted texts are parsed and
 * printed again, and refused ones are compared by their full message. A further test sends every
 * key and modifier combination through printing and parsing, so the two functions have to change
 * together.
 */
#include "keys/hotkey.hpp"

#include <gtest/gtest.h>

namespace murvelle::keys {
namespace {

// One accepted text with its parsed parts. A hotkey of modifiers alone has no key, and the printed
// form may differ from the text typed.
struct Case {
  const char* text;
  Modifiers modifiers;
  std::optional<Key> key;
  const char* printed;
};

TEST(HotkeyParse, AcceptedTextsAndTheirPrintedForm) {
  // Empty pieces between plus signs are dropped, and the key may come before the modifiers. Naming
  // both sides equals the generic modifier, so "rctrl+lctrl" prints as "Ctrl". "delete" and
  // "backspace" mean the same key, while "del" means ForwardDelete.
  const Case cases[] = {
      {"ctrl+space", mods::CTRL, Key::Space, "Ctrl+Space"},
      {" Ctrl + Space ", mods::CTRL, Key::Space, "Ctrl+Space"},
      {"ctrl++a", mods::CTRL, Key::A, "Ctrl+A"},
      {"+ctrl+a+", mods::CTRL, Key::A, "Ctrl+A"},
      {"a+ctrl", mods::CTRL, Key::A, "Ctrl+A"},
      {"ctrl+shift", mods::CTRL | mods::SHIFT, std::nullopt, "Ctrl+Shift"},
      {"fn", mods::FN, std::nullopt, "Fn"},
      {"rctrl+lctrl", mods::CTRL, std::nullopt, "Ctrl"},
      {"altgr+e", mods::OPT_RIGHT, Key::E, "OptRight+E"},
      {"rctrl+lshift+f5", mods::CTRL_RIGHT | mods::SHIFT_LEFT, Key::F5, "CtrlRight+ShiftLeft+F5"},
      {"control+alt+del", mods::CTRL | mods::OPT, Key::ForwardDelete, "Ctrl+Opt+ForwardDelete"},
      {"num1", 0, Key::Num1, "1"},
      {"keypad1", 0, Key::Keypad1, "Keypad1"},
      {"delete", 0, Key::Delete, "Delete"},
      {"backspace", 0, Key::Delete, "Delete"},
      {"del", 0, Key::ForwardDelete, "ForwardDelete"},
      {"mouse4", 0, Key::MouseX1, "MouseX1"},
      {"back", 0, Key::MouseX1, "MouseX1"},
      {"\u82f1\u6570", 0, Key::JisEisu, "Eisu"},
      {"\u304b\u306a", 0, Key::JisKana, "Kana"},
      {"escape", 0, Key::Escape, "Escape"},
      {"super_left+`", mods::CMD_LEFT, Key::Grave, "CmdLeft+`"},
      {"\u3000shift+keypad*\u00a0", mods::SHIFT, Key::KeypadMultiply, "Shift+KeypadMultiply"},
      {"\u2003ctrl\u2009+\u205fa\u1680", mods::CTRL, Key::A, "Ctrl+A"},
      {"\u0085\u202fa\u2028", 0, Key::A, "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto h = parse_hotkey(c.text);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->modifiers, c.modifiers);
    EXPECT_EQ(h->key, c.key);
    EXPECT_EQ(hotkey_text(*h), c.printed);
  }
}

TEST(HotkeyParse, RefusedTextsAndTheirMessages) {
  const char* empty = "Hotkey cannot be empty (must have at least a key or modifiers)";
  // The pieces are judged from left to right. In "a+Foo" the key is already taken, so the second
  // piece is reported as an extra key though it is also unknown. Messages quote the piece in the
  // case it was typed. A plus sign always separates, so "keypad+" leaves just "keypad".
  const std::pair<const char*, std::string> cases[] = {
      {"", empty},
      {"   ", empty},
      {" + ++ ", empty},
      {"a+b", "Invalid hotkey format: Multiple keys specified: already have a key, found 'b'"},
      {"a+Foo", "Invalid hotkey format: Multiple keys specified: already have a key, found 'Foo'"},
      {"Ctrl+Foo", "Unknown key: Foo"},
      {"keypad+", "Unknown key: keypad"},
      {"lwin+a", "Unknown key: lwin"},
      {"ctrl+foo", "Unknown key: foo"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto h = parse_hotkey(text);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(), message);
  }
}

// The start of a multi-byte space, cut or followed by other bytes, is text like any other:
// it is never taken for the whole space, nor does it take the bytes after it.
TEST(HotkeyParse, CutSpaceSequencesAreRefusedAsText) {
  // The last entry holds a zero byte, so both strings are given explicit lengths: 3 bytes of text,
  // and 16 for the message, which is the 13 of "Unknown key: " plus those 3. Without them the
  // strings would end at the zero.
  const std::pair<std::string_view, std::string> cases[] = {
      {"\xe2\x80", "Unknown key: \xe2\x80"},
      {"\xe2\x80+a", "Unknown key: \xe2\x80"},
      {"\xe2\x80+", "Unknown key: \xe2\x80"},
      {"\xe2\x80!", "Unknown key: \xe2\x80!"},
      {"ctrl+\xe2\x80", "Unknown key: \xe2\x80"},
      {"ctrl+space\xe2\x80", "Unknown key: space\xe2\x80"},
      {"a+\xe2\x80", "Invalid hotkey format: Multiple keys specified: already have a key, found '\xe2\x80'"},
      {"\xe2\x81", "Unknown key: \xe2\x81"},
      {"\xe1\x9a+a", "Unknown key: \xe1\x9a"},
      {"\xe3\x80", "Unknown key: \xe3\x80"},
      {"\xc2", "Unknown key: \xc2"},
      {std::string_view("\xe2\x80\0", 3), std::string("Unknown key: \xe2\x80\0", 16)},
  };
  for (const auto& [text, message] : cases) {
    // PrintToString escapes the broken bytes, which keeps the trace readable.
    SCOPED_TRACE(::testing::PrintToString(std::string(text)));
    // Trimming must leave every byte of a cut sequence in place.
    EXPECT_EQ(trim_unicode(text).size(), text.size());
    auto h = parse_hotkey(text);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(), message);
  }
}

TEST(HotkeyText, EveryKeyWithEveryModifierSetRoundTrips) {
  for (size_t k = 0; k < kKeyCount; ++k) {
    // The cast relies on the keys being numbered from zero without gaps up to kKeyCount.
    Hotkey alone{0, static_cast<Key>(k)};
    auto back = parse_hotkey(hotkey_text(alone));
    ASSERT_TRUE(back) << hotkey_text(alone);
    ASSERT_EQ(*back, alone) << hotkey_text(alone);
    // Goes through every mask from 1 to ALL; zero is covered by the key alone above. ALL must stay
    // below the largest value of Modifiers, or m could never pass it and the loop would not end.
    for (Modifiers m = 1; m <= mods::ALL; ++m) {
      Hotkey h{m, static_cast<Key>(k)};
      auto again = parse_hotkey(hotkey_text(h));
      ASSERT_TRUE(again) << hotkey_text(h);
      ASSERT_EQ(*again, h) << hotkey_text(h);
    }
  }
  for (Modifiers m = 1; m <= mods::ALL; ++m) {
    Hotkey h{m, std::nullopt};
    auto back = parse_hotkey(hotkey_text(h));
    ASSERT_TRUE(back) << hotkey_text(h);
    ASSERT_EQ(*back, h);
  }
  // With neither key nor modifiers there is nothing to parse back, so this form stands outside the
  // round trip.
  EXPECT_EQ(hotkey_text(Hotkey{}), "(none)");
}

TEST(HotkeyText, DebugFormsNameBitsAndIds) {
  // The debug form spells out the bits: generic Ctrl is both side bits, which hotkey_text would
  // print as plain "Ctrl".
  EXPECT_EQ(hotkey_debug(*parse_hotkey("ctrl+space")),
            "Hotkey { modifiers: CTRL_LEFT | CTRL_RIGHT, key: Some(Space) }");
  EXPECT_EQ(hotkey_debug(*parse_hotkey("fn")), "Hotkey { modifiers: FN, key: None }");
  EXPECT_EQ(hotkey_id_text(3), "HotkeyId(3)");
  EXPECT_EQ((HotkeyError{HotkeyErrorKind::HotkeyNotFound, hotkey_id_text(7)}).message(),
            "Hotkey with id HotkeyId(7) not found");
}

// Requiring both sides of a pair accepts either one. Requiring one side needs that side and
// tolerates the other, so CTRL_LEFT matches when both are held. A modifier that is not required
// must not be held, which is why Ctrl with Shift fails for plain CTRL.
TEST(ModifiersMatch, SidePairsFollowTheirRule) {
  struct M { Modifiers required, held; bool match; };
  const M cases[] = {
      {mods::CTRL, mods::CTRL_LEFT, true},
      {mods::CTRL, mods::CTRL_RIGHT, true},
      {mods::CTRL, mods::CTRL_LEFT | mods::SHIFT_LEFT, false},
      {mods::CTRL_LEFT, mods::CTRL_RIGHT, false},
      {mods::CTRL_LEFT, mods::CTRL, true},
      {0, mods::OPT_RIGHT, false},
      {mods::FN, 0, false},
      {mods::CTRL | mods::SHIFT, mods::CTRL_RIGHT | mods::SHIFT_LEFT, true},
  };
  for (const M& c : cases) EXPECT_EQ(modifiers_match(c.required, c.held), c.match) << c.required << " " << c.held;
}

}  // namespace
}  // namespace murvelle::keys
