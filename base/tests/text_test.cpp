#include "pelnara/base/text.hpp"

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
    EXPECT_EQ(static_cast<bool>(utf8_validate(in)), in == out);
  }
}

TEST(Json, CompactWithMembersInByteOrder) {
  nlohmann::json v = {{"rt", "b"}, {"at", "a"}, {"v", "2.0_LOCKED"}, {"Z", 1}, {"_", {{"y", nullptr}, {"x", true}}},
                      {"\xC3\xA9", 2}};
  EXPECT_EQ(to_compact_json(v), R"({"Z":1,"_":{"x":true,"y":null},"at":"a","rt":"b","v":"2.0_LOCKED","é":2})");
  EXPECT_EQ(to_compact_json(nlohmann::json("bad\xFF")), "\"bad\xEF\xBF\xBD\"");
}
