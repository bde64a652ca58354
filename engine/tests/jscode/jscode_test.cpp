/*
 * Checks the script templates as text, without running them in Photoshop: how many slots each
 * tested template has, which shared routines it holds, and how fill_template puts values into the
 * slots. The counts matter because fill_template takes its values by position and refuses a list
 * that is too short. The searches for "//@include" show that no include directive is left in the
 * finished text, and those for "eval(" that the templates checked for it hold no such call.
 */
#include "pelnara/engine/jscode.hpp"

#include <gtest/gtest.h>

using namespace pelnara::engine::jscode;

TEST(JavaScriptCode, TemplatesCarryTheirSlotsAndSharedRoutines) {
  EXPECT_EQ(JavaScriptCode::slot_count(Template::photoshopVersion), 0u);
  EXPECT_EQ(JavaScriptCode::slot_count(Template::dafaultFill), 8u);
  EXPECT_EQ(JavaScriptCode::slot_count(Template::customFill), 6u);
  // Composed from one source: both fills hold the same routine once.
  for (auto which : {Template::dafaultFill, Template::customFill}) {
    std::string_view text = JavaScriptCode::text(which);
    auto first = text.find("function runInternal(");
    ASSERT_NE(first, std::string_view::npos);
    // The second search starts one character past the first hit, so npos here means that the
    // routine occurs exactly once.
    EXPECT_EQ(text.find("function runInternal(", first + 1), std::string_view::npos);
    EXPECT_EQ(text.find("//@include"), std::string_view::npos);
  }
  EXPECT_NE(JavaScriptCode::text(Template::dafaultFill).find("function readThemeRecord("), std::string_view::npos);
  EXPECT_EQ(JavaScriptCode::text(Template::dafaultFill).find("eval("), std::string_view::npos);
}

TEST(JavaScriptCode, FillReplacesSlotsInOrderAndNothingElse) {
  auto script = fill_template(Template::customFill, {"P", "[1]", "[2]", "[3]", "true", "false"});
  ASSERT_TRUE(script);
  std::string_view source = JavaScriptCode::text(Template::customFill);
  // Six two-character %s markers leave (12) and the values come in: 1 character for P, 3 for each
  // of the three arrays, 4 for true and 5 for false. The script therefore grows by 7, and any
  // other change in length would upset this sum.
  EXPECT_EQ(script->size(), source.size() - 12 + 1 + 3 * 3 + 4 + 5);
  EXPECT_NE(script->find("var pageFile = \"P\";\nvar photoPaths = [1];\nvar photoOrientations = [2];\n"
                         "var sizeRecord = [3];\nvar saveOption = true;\nvar smartObject = false;"),
            std::string::npos);
  // A value holding a slot marker is not filled again.
  auto nested = fill_template(Template::customFill, {"%s", "[]", "[]", "[]", "true", "true"});
  ASSERT_TRUE(nested);
  EXPECT_NE(nested->find("var pageFile = \"%s\";"), std::string::npos);
  // One value for six slots is refused, while a template without slots takes an empty list and
  // comes back unchanged.
  EXPECT_FALSE(fill_template(Template::customFill, {"only one"}));
  auto version = fill_template(Template::photoshopVersion, {});
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, JavaScriptCode::text(Template::photoshopVersion));
}

TEST(JavaScriptCode, EditingTemplatesTakeTheirSlots) {
  struct Case {
    Template which;
    std::size_t slots;
  } cases[] = {{Template::aiMagic, 2},
               {Template::swapImg, 0},
               {Template::changeBG, 1},
               {Template::changeImg, 1},
               {Template::addClipOrText, 3}};
  for (const auto& c : cases) {
    EXPECT_EQ(JavaScriptCode::slot_count(c.which), c.slots) << JavaScriptCode::name(c.which);
    EXPECT_EQ(JavaScriptCode::text(c.which).find("//@include"), std::string_view::npos);
  }
  // The record the AI magic writes is read back by the same strict reader.
  EXPECT_NE(JavaScriptCode::text(Template::aiMagic).find("function readThemeRecord("), std::string_view::npos);
}

TEST(JavaScriptCode, SaveTemplatesTakeTheirSlots) {
  struct Case {
    Template which;
    std::size_t slots;
    bool reads_record;
  } cases[] = {{Template::savePSD, 4, false}, {Template::compilePSD, 1, true}, {Template::exportAlbum, 1, true}};
  for (const auto& c : cases) {
    std::string_view text = JavaScriptCode::text(c.which);
    EXPECT_EQ(JavaScriptCode::slot_count(c.which), c.slots) << JavaScriptCode::name(c.which);
    EXPECT_EQ(text.find("//@include"), std::string_view::npos);
    // Compared with the flag in both directions: savePSD must not carry the reader, and the other
    // two must.
    EXPECT_EQ(text.find("function readThemeRecord(") != std::string_view::npos, c.reads_record);
    EXPECT_EQ(text.find("eval("), std::string_view::npos);
  }
}
