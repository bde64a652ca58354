/*
 * Checks the stored form of a project record and the commands that read and change it. A record is
 * JSON text, turned into Base64 and then reversed; two helpers here build and undo that form
 * without the code under test, so the encoder and the parser are each held to an outside measure.
 * The format tests work on texts alone, while the command tests share a fixture that points at
 * project_state.bin in the .thumbs folder of a photo folder. A change reads the whole record,
 * alters one part and writes it all back, so the tests also watch the other members, damaged files
 * and parallel writers.
 */
#include <algorithm>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/project_state.hpp"
#include "lib/workspace_commands.hpp"
#include "pelnara/base/base64.hpp"
#include "pelnara/testing/files.hpp"
#include "pelnara/testing/temp_folder.hpp"

namespace pelnara::lib {
namespace {

using nlohmann::json;
using testing::read_text;
using testing::TempFolder;
using testing::write_text;

constexpr const char* kDefaultRecord =
    "913e6Iycn5Wa0RXZzJCLdtlOiIXZudWazVGRpFmIs01W6IyclRXYsBXblRFZlNXdiwSXbpjIzV2Zh1WSkV2c1Jye";

// The stored form of a JSON text, as another writer would produce it.
std::string stored(const std::string& json_text) {
  // Reversing moves any padding to the front: "hi" becomes "aGk=" and is stored as "=kGa".
  std::string b64 = base::base64_encode(json_text);
  return std::string(b64.rbegin(), b64.rend());
}

std::string plain(const std::string& stored_text) {
  auto bytes = base::base64_decode(std::string(stored_text.rbegin(), stored_text.rend()));
  // The marker text lets a comparison fail with a readable message when the stored text cannot be
  // decoded.
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<not base64>";
}

TEST(ProjectStateFormat, DefaultRecordIsByteExact) {
  EXPECT_EQ(encode_project_config(default_project_config()), kDefaultRecord);
  EXPECT_EQ(plain(kDefaultRecord), R"({"usedImages":[],"usedTemplates":[],"aiDesigner":[],"settings":{}})");
  EXPECT_EQ(parse_project_config(kDefaultRecord), default_project_config());
}

TEST(ProjectStateFormat, MemberOrderIsFixedAndNestedKeysAscend) {
  ProjectConfig config;
  config.used_images = {"C:\\P\\b.jpg", "ä/\"q\""};
  config.used_templates = {"t1"};
  // The keys are given out of order on purpose. Inside aiDesigner and settings they come out
  // sorted, but the four outer members keep their fixed order, in which usedImages stands before
  // aiDesigner.
  config.ai_designer = json::parse(R"([{"sheetNumber":1,"id":"x","photos":["p"]}])");
  config.settings = json::parse(R"({"z":1,"a":{"y":2,"b":3}})");
  const std::string text = encode_project_config(config);
  EXPECT_EQ(plain(text),
            R"({"usedImages":["C:\\P\\b.jpg","ä/\"q\""],"usedTemplates":["t1"],)"
            R"("aiDesigner":[{"id":"x","photos":["p"],"sheetNumber":1}],"settings":{"a":{"b":3,"y":2},"z":1}})");
  EXPECT_EQ(parse_project_config(text), config);
}

// One fault anywhere gives the whole default record, never the readable part. That includes a
// repeated outer member, even an unknown one. The padding case drops the first stored character,
// which is the last of the Base64 text: 69 bytes of JSON make 92 characters, and the 91 left are
// not whole groups of four.
TEST(ProjectStateFormat, InvalidStoredTextsReadAsDefault) {
  const std::string valid = R"({"usedImages":["a"],"usedTemplates":[],"aiDesigner":[],"settings":{}})";
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"plain JSON", valid},
      {"unreversed Base64", base::base64_encode(valid)},
      {"line break at the end", stored(valid) + "\n"},
      {"duplicate member", stored(R"({"usedImages":["a"],"usedImages":["b"]})")},
      {"duplicate unknown member", stored(R"({"x":1,"usedImages":["a"],"x":2})")},
      {"usedImages not texts", stored(R"({"usedImages":[1]})")},
      {"usedTemplates null", stored(R"({"usedTemplates":null})")},
      {"not an object", stored(R"(["usedImages"])")},
      {"text after the object", stored(valid + "x")},
      {"second value", stored(valid + "{}")},
      {"not UTF-8", stored("{\"usedImages\":[\"\xff\"]}")},
      {"non-canonical padding", stored(valid).substr(1)},
      {"nested 128 levels", stored(R"({"settings":)" + std::string(127, '[') + std::string(127, ']') + "}")},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_project_config(c.text), default_project_config()) << c.what;
}

TEST(ProjectStateFormat, ValidPartialRecordsTakeMemberDefaults) {
  // Blanks around the object are allowed, unlike the extra text after it that the cases above
  // refuse.
  auto partial = parse_project_config(stored(R"( {"usedImages":["a"],"other":{"k":1}} )"));
  EXPECT_EQ(partial.used_images, std::vector<std::string>{"a"});
  EXPECT_TRUE(partial.used_templates.empty());
  EXPECT_EQ(partial.ai_designer, json::array());
  EXPECT_TRUE(partial.settings.is_null());  // not {} as in the default record
  // Unknown members are dropped at the next write.
  EXPECT_EQ(plain(encode_project_config(partial)),
            R"({"usedImages":["a"],"usedTemplates":[],"aiDesigner":[],"settings":null})");

  // One bracket fewer than the refused case of 128 levels, so the two tests together pin the limit
  // from both sides.
  auto deep = parse_project_config(stored(R"({"settings":)" + std::string(126, '[') + std::string(126, ']') + "}"));
  EXPECT_TRUE(deep.settings.is_array());  // 127 levels with the record itself

  // Duplicates inside the free-form members keep the last value.
  auto nested = parse_project_config(stored(R"({"settings":{"k":1,"k":2}})"));
  EXPECT_EQ(nested.settings, json({{"k", 2}}));
}

class WorkspaceCommands : public ::testing::Test {
 protected:
  TempFolder tmp;
  // Only a path: the fixture creates neither this folder nor the state file, so each test decides
  // what exists at the start.
  std::string folder = tmp.str("photos");
  std::filesystem::path state = tmp.path() / "photos/.thumbs/project_state.bin";

  std::vector<std::string> used() { return get_used_images(folder)->get<std::vector<std::string>>(); }
};

TEST_F(WorkspaceCommands, ReadsWithoutFileCreateThumbsAndAnswerEmpty) {
  EXPECT_EQ(*get_used_images(folder), json::array());
  // The photo folder did not exist either, so a mere read creates it together with .thumbs, but
  // not the state file.
  EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / "photos/.thumbs"));
  EXPECT_FALSE(std::filesystem::exists(state));
  EXPECT_EQ(*get_used_templates(folder), json::array());
  EXPECT_EQ(*get_ai_designer_state(folder), json::array());
  // Nothing to remove from: true, and still no file.
  EXPECT_EQ(*remove_images_used(folder, {"a"}), json(true));
  EXPECT_FALSE(std::filesystem::exists(state));
}

TEST_F(WorkspaceCommands, MarkAndRemoveKeepOrderAndOtherFields) {
  write_text(state, stored(R"({"usedImages":[],"usedTemplates":["T"],"aiDesigner":[],"settings":{"s":1}})"));
  // A path is added only if it is not in the list yet, whether the repeat comes in the same call,
  // like the second "a", or in a later one, like "b". New paths go to the end.
  EXPECT_EQ(*mark_images_used(folder, {"a", "b", "a"}), json(true));
  EXPECT_EQ(used(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*mark_images_used(folder, {"b", "c", "C:/A/1.jpg", "C:\\A\\1.jpg"}), json(true));
  // Paths are compared as plain text, so the two slash styles count as two images, and the removal
  // below takes out just the one that is spelled the same.
  EXPECT_EQ(used(), (std::vector<std::string>{"a", "b", "c", "C:/A/1.jpg", "C:\\A\\1.jpg"}));

  EXPECT_EQ(*remove_images_used(folder, {"b", "C:/A/1.jpg", "missing"}), json(true));
  EXPECT_EQ(used(), (std::vector<std::string>{"a", "c", "C:\\A\\1.jpg"}));
  EXPECT_EQ(*get_used_templates(folder), json({"T"}));
  EXPECT_EQ(plain(read_text(state)),
            R"({"usedImages":["a","c","C:\\A\\1.jpg"],"usedTemplates":["T"],"aiDesigner":[],"settings":{"s":1}})");
}

TEST_F(WorkspaceCommands, RemovingAbsentPathStillRewritesTheFile) {
  write_text(state, stored(R"({"usedImages":["a"]})"));
  EXPECT_EQ(*remove_images_used(folder, {"zzz"}), json(true));
  // The members that were missing before show that the file was written again although no path
  // matched. Settings become null rather than {}, because the record was valid but partial.
  EXPECT_EQ(plain(read_text(state)), R"({"usedImages":["a"],"usedTemplates":[],"aiDesigner":[],"settings":null})");
}

TEST_F(WorkspaceCommands, AiDesignerStateRoundTrips) {
  // A null state is accepted, yet reads back as an empty list, so readers do not have to handle
  // null.
  EXPECT_EQ(*save_ai_designer_state(folder, nullptr), json(true));
  EXPECT_EQ(*get_ai_designer_state(folder), json::array());
  json queue = json::parse(R"([{"id":"s1","photos":["a.jpg"],"status":"ready","shouldExport":true}])");
  EXPECT_EQ(*save_ai_designer_state(folder, queue), json(true));
  EXPECT_EQ(*get_ai_designer_state(folder), queue);
  // The state does not have to be a list; an object comes back unchanged too.
  json object = {{"k", "v"}};
  EXPECT_EQ(*save_ai_designer_state(folder, object), json(true));
  EXPECT_EQ(*get_ai_designer_state(folder), object);
}

TEST_F(WorkspaceCommands, DamagedFileIsKeptAsBadBeforeReplacement) {
  // The line break alone makes this text invalid, although the record in front of it is complete.
  const std::string damaged = stored(R"({"usedImages":["old1","old2"]})") + "\n";
  write_text(state, damaged);
  EXPECT_EQ(*get_used_images(folder), json::array());
  EXPECT_EQ(*mark_images_used(folder, {"new"}), json(true));
  // The new record starts from the default, as the {} in settings shows. The old images are not
  // merged in; they survive only in the .bad copy, which holds the damaged bytes exactly.
  EXPECT_EQ(plain(read_text(state)), R"({"usedImages":["new"],"usedTemplates":[],"aiDesigner":[],"settings":{}})");
  EXPECT_EQ(read_text(state.string() + ".bad"), damaged);

  // An empty file holds nothing worth keeping.
  std::filesystem::remove(state.string() + ".bad");
  write_text(state, "");
  EXPECT_EQ(*mark_images_used(folder, {"x"}), json(true));
  EXPECT_FALSE(std::filesystem::exists(state.string() + ".bad"));
}

TEST_F(WorkspaceCommands, UnwritableStateFileAnswersFalseAndKeepsContent) {
  const std::string before = stored(R"({"usedImages":["keep"]})");
  write_text(state, before);
  if (!testing::make_unwritable(tmp, state)) GTEST_SKIP() << testing::kNoUnwritableFile;
  // A failed write is a normal answer holding false, not an error, so callers must look at the
  // value itself. The old content stays whole and can still be read.
  EXPECT_EQ(*mark_images_used(folder, {"new"}), json(false));
  EXPECT_EQ(*save_ai_designer_state(folder, json::array({1})), json(false));
  EXPECT_EQ(*remove_images_used(folder, {"keep"}), json(false));
  EXPECT_EQ(read_text(state), before);
  EXPECT_EQ(*get_used_images(folder), json({"keep"}));
}

TEST_F(WorkspaceCommands, UncreatableThumbsFolderAnswersFalse) {
  write_text(tmp.path() / "file", "x");
  // A plain file stands where the photo folder should be, so .thumbs cannot be created below it.
  // Changes answer false, while a read still gives an empty list.
  const std::string under_file = tmp.str("file");
  EXPECT_EQ(*mark_images_used(under_file, {"a"}), json(false));
  EXPECT_EQ(*get_used_images(under_file), json::array());
}

TEST_F(WorkspaceCommands, WritesKeepModeAndGoThroughLinks) {
  std::filesystem::create_directories(state.parent_path());
  const auto real = tmp.path() / "elsewhere.bin";
  write_text(real, kDefaultRecord);
  ::chmod(real.c_str(), 0640);
  // The folder above had to be made first, since creating a link does not create its parents. The
  // write must land in elsewhere.bin and keep its mode 0640, with the link still in place.
  std::filesystem::create_symlink(real, state);
  EXPECT_EQ(*mark_images_used(folder, {"a"}), json(true));
  EXPECT_TRUE(std::filesystem::is_symlink(state));
  EXPECT_EQ(plain(read_text(real)), R"({"usedImages":["a"],"usedTemplates":[],"aiDesigner":[],"settings":{}})");
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(WorkspaceCommands, ConcurrentChangesToOneFolderAreAllKept) {
  // Different spellings of one folder must share the lock.
  std::filesystem::create_directories(folder);
  // All four lead to the same folder but differ as text, so a lock chosen by the raw path would
  // not protect the file.
  const std::string spellings[] = {folder, folder + "/", folder + "/./",
                                   tmp.str() + "/../" + tmp.path().filename().string() + "/photos"};
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. The other names
    // are captured by reference, which holds because all threads are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // No state file exists at first, so whichever thread comes first has to start from the
        // default record.
        auto r = update_project_config(spellings[t % 4], WhenAbsent::start_from_default, [&](ProjectConfig& c) {
          c.used_images.push_back(std::to_string(t) + "-" + std::to_string(i));
        });
        ASSERT_TRUE(r.has_value()) << r.error();
      }
    });
  }
  for (auto& t : threads) t.join();
  // Each thread adds 25 different names, 200 in total. If two threads read the same record before
  // either wrote it, one addition would be lost and the count would fall short.
  EXPECT_EQ(used().size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace pelnara::lib
