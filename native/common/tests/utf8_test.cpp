/*
 * Checks the UTF-8 helpers on raw byte strings: strict validation, lossy repair, trimming of
 * Unicode white space and classified reads of environment variables. Inputs are spelled as hex
 * escapes so that malformed sequences reach the helpers unchanged.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "quorvi/utf8.h"

namespace {

TEST(Utf8, Validity) {
  struct Case {
    std::string_view bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"caf\xC3\xA9", true},
      {"\xF0\x9F\x8E\xAE", true},
      {"\xC3", false},              // truncated
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(quorvi::is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, LossyReplacesMaximalSubparts) {
  EXPECT_EQ(quorvi::utf8_lossy("ab"), "ab");
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xFF
  // escape.
  EXPECT_EQ(quorvi::utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // E2 82 is a truncated three-byte sequence: one replacement for both bytes.
  EXPECT_EQ(quorvi::utf8_lossy("\xE2\x82" "x"), "\xEF\xBF\xBD" "x");
  // C0 can never start a sequence and AF is a lone continuation byte, so each gets its own
  // replacement.
  EXPECT_EQ(quorvi::utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(quorvi::trim_unicode_whitespace(" \t\n app.desktop \r"), "app.desktop");
  EXPECT_EQ(quorvi::trim_unicode_whitespace("\xE3\x80\x80id\xC2\xA0"), "id");  // U+3000, U+00A0
  EXPECT_EQ(quorvi::trim_unicode_whitespace("\xE2\x80\x8B" "id"), "\xE2\x80\x8B" "id");  // U+200B is not
  EXPECT_EQ(quorvi::trim_unicode_whitespace("   "), "");
  EXPECT_EQ(quorvi::trim_unicode_whitespace("a b"), "a b");
}

TEST(Utf8, EnvironmentVariableStates) {
  // Clears any value inherited from the shell, which would hide the NotPresent state.
  unsetenv("QUORVI_TEST_UTF8_VAR");
  EXPECT_EQ(quorvi::read_env_var("QUORVI_TEST_UTF8_VAR").state, quorvi::EnvVarState::NotPresent);
  setenv("QUORVI_TEST_UTF8_VAR", "\xFF", 1);
  EXPECT_EQ(quorvi::read_env_var("QUORVI_TEST_UTF8_VAR").state, quorvi::EnvVarState::NotUnicode);
  // The last argument asks setenv to overwrite; with 0 the invalid byte set above would stay.
  setenv("QUORVI_TEST_UTF8_VAR", "ok", 1);
  const auto present = quorvi::read_env_var("QUORVI_TEST_UTF8_VAR");
  EXPECT_EQ(present.state, quorvi::EnvVarState::Present);
  EXPECT_EQ(present.value, "ok");
  unsetenv("QUORVI_TEST_UTF8_VAR");
}

}  // namespace
