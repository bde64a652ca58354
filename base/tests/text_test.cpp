/*
 * Checks the text helpers mostly through tables of input and expected output, weighted towards the
 * edges: malformed UTF-8, bytes that only resemble white space, and the characters next to the hex
 * digit ranges.
 */
#include "pelnara/base/text.hpp"

#include <cctype>

#include <gtest/gtest.h>

using namespace pelnara::base;

TEST(Utf8, LossyReplacesEachMaximalInvalidSubpart) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                      // truncated 3-byte sequence: one replacement
      {"\xE2\x82" "A", "\xEF\xBF\xBD" "A"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},           // emoji
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(utf8_lossy(in), out);
    // Valid text must come back unchanged and invalid text must not, so comparing input with
    // output also gives the verdict expected of utf8_validate.
    EXPECT_EQ(static_cast<bool>(utf8_validate(in)), in == out);
  }
}

TEST(Json, CompactWithMembersInByteOrder) {
  // Byte order puts Z (0x5A) before _ (0x5F), then the lower-case letters, and é last because it
  // starts with 0xC3. The nested object is sorted too.
  nlohmann::json v = {{"rt", "b"}, {"at", "a"}, {"v", "2.0_LOCKED"}, {"Z", 1}, {"_", {{"y", nullptr}, {"x", true}}},
                      {"\xC3\xA9", 2}};
  EXPECT_EQ(to_compact_json(v), R"({"Z":1,"_":{"x":true,"y":null},"at":"a","rt":"b","v":"2.0_LOCKED","é":2})");
  EXPECT_EQ(to_compact_json(nlohmann::json("bad\xFF")), "\"bad\xEF\xBF\xBD\"");
}

TEST(Text, TrimAsciiDropsOnlyAsciiWhiteSpaceAtBothEnds) {
  // The NUL case passes its length of 3 explicitly, since a view built from the bare literal would
  // end at the first NUL and be empty.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  token\r\n", "token"},
      {"a b", "a b"},                                                // inner blanks stay
      {std::string_view("\0x\0", 3), std::string_view("\0x\0", 3)},  // NUL is not white space
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},                    // nor is a no-break space
      {"\x1fx", "\x1fx"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_ascii(in), out) << testing::PrintToString(std::string(in));
}

TEST(Text, HexValueOfEachDigitAndNothingElse) {
  const std::string digits = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(hex_value(digits[i]), i);
    EXPECT_EQ(hex_value(static_cast<char>(std::toupper(digits[i]))), i);
  }
  // These include the direct neighbours of the accepted ranges, such as / and : around 0-9, which
  // an off-by-one range check would let through.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xff'}) EXPECT_EQ(hex_value(c), -1) << int(c);
}
