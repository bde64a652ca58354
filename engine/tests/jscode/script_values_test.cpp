/*
 * Pins the exact text that C++ strings and JSON values turn into when they are written into a
 * script: truth words, paths, double-quoted slot contents, script literals and ASCII-only JSON.
 * Whole strings are compared, because one wrong escape could end a string early or change a value
 * in the generated script. The literal and JSON writers return no value for input they cannot
 * express, and the tests check that refusal too.
 */
#include "pelnara/engine/script_values.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

using namespace pelnara::engine::jscode;
using nlohmann::ordered_json;

namespace {
// A failed conversion is recorded without stopping the test. The "<error>" text then fails the
// caller's comparison as well, and the remaining rows still run.
std::string literal(const ordered_json& value) {
  auto out = script_literal(value);
  EXPECT_TRUE(out) << value.dump();
  return out.value_or("<error>");
}
}  // namespace

// Emptiness decides, not meaning: the string "false" and the array [0] are true because they hold
// something, while zero, null and empty strings, arrays and objects are false.
TEST(ScriptWord, TruthOfEveryKindOfValue) {
  struct Case {
    const char* json;
    const char* word;
  } cases[] = {{"false", "false"}, {"null", "false"}, {"0", "false"}, {"0.0", "false"}, {"\"\"", "false"},
               {"[]", "false"},    {"{}", "false"},   {"true", "true"}, {"\"false\"", "true"}, {"-1", "true"},
               {"0.5", "true"},    {"[0]", "true"},   {"{\"a\":0}", "true"}};
  for (const auto& c : cases) EXPECT_EQ(script_word(ordered_json::parse(c.json)), c.word) << c.json;
}

TEST(ScriptPaths, SlashAndNormalisedForms) {
  EXPECT_EQ(slash_path("D:\\Lib\\NORVO_DATA\\a.jpg"), "D:/Lib/NORVO_DATA/a.jpg");
  // slash_path swaps backslashes one for one, so double slashes, "." parts and the trailing slash
  // survive, unlike in normalised_path below.
  EXPECT_EQ(slash_path("C:\\\\x\\.\\y\\"), "C://x/./y/");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:\\Photos\\\\a.jpg", "C:/Photos/a.jpg"}, {"C:/a/./b/", "C:/a/b"}, {"C:\\", "C:/"},
      {"\\\\server\\share\\x", "//server/share/x"}, {"", "."}, {"..\\a\\..\\b", "../a/../b"},
      {"//server", "/server"}, {"//server/share", "//server/share/"}, {"C:", "C:"}, {"C:a\\b", "C:a/b"},
      {"/home/u//NORVO_DATA/./BACKGROUNDS/", "/home/u/NORVO_DATA/BACKGROUNDS"}, {"./a", "a"}, {"a/.", "a"},
      {"///a/b", "/a/b"}, {"D:\\Lib\\Ünïcode 写真\\", "D:/Lib/Ünïcode 写真"},
  };
  // Repeated slashes, "." parts and a trailing slash go, but ".." stays. A drive root keeps its
  // slash, and two leading slashes survive only when both a server and a share follow, so
  // "//server" becomes "/server".
  for (const auto& c : cases) EXPECT_EQ(normalised_path(c.in), c.out) << c.in;
}

TEST(ScriptPaths, QuotedSlotsEscapeOnlyWhatBreaksTheString) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"D:/Lib/NORVO_DATA/12x36_Data/RAW_DATA/Pack_1/", "D:/Lib/NORVO_DATA/12x36_Data/RAW_DATA/Pack_1/"},
      {"D:/b's photo (1).jpg", "D:/b's photo (1).jpg"},
      {"D:/写真/😀\u00a0\u00ad.jpg", "D:/写真/😀\u00a0\u00ad.jpg"},
      {"a\"+alert(1)+\"", "a\\\"+alert(1)+\\\""},
      {"a\\b", "a\\\\b"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("a\0b\x1f\x7f", 5), "a\\x00b\\x1f\\x7f"},
      {"a\u0085b", "a\\x85b"},
      {"a\u2028b\u2029c", "a\\u2028b\\u2029c"},
  };
  // The row with a zero byte passes its length, 5, because a plain literal would end at that byte.
  for (const auto& c : cases) EXPECT_EQ(quoted_text(c.in), c.out) << c.in;
  EXPECT_EQ(script_slash_path("D:\\a\"b"), "D:/a\\\"b");
  // Slashes have to be turned before the text is escaped; the other way round, the backslash of
  // the new \n escape would itself become a slash.
  EXPECT_EQ(script_path("C:\\x\n\\y\\"), "C:/x\\n/y");
}

TEST(ScriptLiteral, ExamplesAndTexts) {
  EXPECT_EQ(literal(ordered_json::array({"C:\\Shoot\\a.jpg", "D:/b.jpg"})), "['C:\\\\Shoot\\\\a.jpg', 'D:/b.jpg']");
  EXPECT_EQ(literal(ordered_json::array({12, 36, "300"})), "[12, 36, '300']");
  EXPECT_EQ(literal(ordered_json::array({12, 36, 300})), "[12, 36, 300]");
  EXPECT_EQ(literal(ordered_json::parse(R"({"photosPath": ["C:\\a.jpg", "C:\\b.jpg"], "vertical": 1,
      "horizontal": 1, "total": 2, "orientation": ["V", "H"]})")),
            "{'photosPath': ['C:\\\\a.jpg', 'C:\\\\b.jpg'], 'vertical': 1, 'horizontal': 1, 'total': 2, "
            "'orientation': ['V', 'H']}");
  EXPECT_EQ(literal(ordered_json::array()), "[]");
  EXPECT_EQ(literal(ordered_json::object()), "{}");
  struct Case {
    std::string in;
    std::string out;
  } texts[] = {
      {"D:/b's.jpg", "\"D:/b's.jpg\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"it's \"x\"", "'it\\'s \"x\"'"},
      {"a\\b", "'a\\\\b'"},
      {"l1\nl2\r\t", "'l1\\nl2\\r\\t'"},
      {"a\u2028b\u2029", "'a\\u2028b\\u2029'"},
      {"nbsp\u00a0soft\u00adbom\ufeff", "'nbsp\\xa0soft\\xadbom\\ufeff'"},
      {"😀 写真 Ünï", "'😀 写真 Ünï'"},
      {std::string("\0\x7f", 2), "'\\x00\\x7f'"},
      {"\U000E0001tag \U000F0000pua", "'\\udb40\\udc01tag \\udb80\\udc00pua'"},
      {"\u0378unassigned", "'\\u0378unassigned'"},
  };
  for (const auto& c : texts) EXPECT_EQ(literal(c.in), c.out) << c.in;
  auto invalid = script_literal(std::string("\xff"));
  EXPECT_FALSE(invalid);
}

TEST(ScriptLiteral, NumbersAndWords) {
  struct Case {
    ordered_json in;
    const char* out;
  } cases[] = {
      {300.0, "300.0"}, {0.5, "0.5"}, {1e16, "1e+16"}, {1e-05, "1e-05"}, {0.0001, "0.0001"},
      {-2.5, "-2.5"},   {-7, "-7"},   {123456789012345678.0, "1.2345678901234568e+17"}, {1.5e16, "1.5e+16"},
      {9999999999999998.0, "9999999999999998.0"}, {-0.0, "-0.0"}, {0.1, "0.1"}, {1e22, "1e+22"},
      {5e-324, "5e-324"}, {true, "true"}, {false, "false"}, {nullptr, "null"},
      {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
  };
  // Doubles keep a decimal point or an exponent, so 300.0 does not turn into the integer 300. The
  // exponent form starts at 1e16 (9999999999999998.0 is still written out) and is used for 1e-05
  // but not for 0.0001.
  for (const auto& c : cases) EXPECT_EQ(literal(c.in), c.out) << c.in.dump();
  for (double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}) {
    // Infinity and NaN have no JSON form, and one of them nested in an array or object is enough
    // to refuse the whole value.
    EXPECT_FALSE(script_literal(ordered_json::array({1, bad})));
    EXPECT_FALSE(script_json(ordered_json{{"a", bad}}));
  }
}

TEST(ScriptJson, EscapesEverythingOutsidePrintableAscii) {
  auto body = ordered_json::parse(R"({"z": 1, "a": [true, false, null, 300.0, 1e16],
      "text": "q\" b\\ \n\r\t\b\f \u0001 \u007f é 😀 \u2028"})");
  auto out = script_json(body);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            "{\"z\": 1, \"a\": [true, false, null, 300.0, 1e+16], \"text\": \"q\\\" b\\\\ \\n\\r\\t\\b\\f \\u0001 "
            "\\u007f \\u00e9 \\ud83d\\ude00 \\u2028\"}");
}
