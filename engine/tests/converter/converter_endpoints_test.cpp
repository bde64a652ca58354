// The conversion endpoints through the real Engine: a task over PSD files
// written by the test, polled until it completes.
#include <regex>

#include "../e2e/e2e_fixture.hpp"
#include "pelnara/testing/eventually.hpp"
#include "pelnara/testing/files.hpp"
#include "psd_test_writer.hpp"

using namespace pelnara::engine::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Adds PSD input files and the two signed converter calls to the running Engine of EngineTest.
class Conversion : public EngineTest {
 protected:
  // Base class members are initialised first, so appdata_ is already set here.
  fs::path work_ = appdata_ / "work";

  fs::path write_psd(const std::string& name) {
    pelnara::test::PsdSpec spec;
    spec.width = 8, spec.height = 4;
    // Three planes of 32 samples each, 8 x 4; the count has to follow width and height if those
    // change.
    spec.planes.assign(3, std::vector<std::uint16_t>(32, 90));
    pelnara::testing::write_text(work_ / name, pelnara::test::write_psd(spec));
    return work_ / name;
  }
  // Goes through signed_json, which expects status 200; a test of a refused body has to use
  // signed_call instead.
  Json start(const Json& body) { return signed_json("POST", "psd-converter-start", body.dump()); }
  Json progress(const std::string& id) {
    return signed_json("POST", "psd-converter-progress", Json{{"task_id", id}}.dump());
  }
  // Returns the last reply seen even when the task never completed, because the outcome of the
  // polling is dropped. Callers therefore check "status" themselves.
  Json wait_complete(const std::string& id) {
    Json task;
    pelnara::testing::eventually(
        [&] {
          task = progress(id);
          return task.value("status", "") == "complete";
        },
        10s, 50ms);
    return task;
  }
};

}  // namespace

// The failing files stand after the good one, and two different failures follow each other, so the
// third result shows that the task went on past the second.
TEST_F(Conversion, ATaskReportsEachFileInOrderAndGoesOnAfterAFailure) {
  auto good = write_psd("good.psd");
  pelnara::testing::write_text(work_ / "b.jpg", "not a document");
  const std::string missing = (work_ / "missing.psd").string();
  const std::string out = (work_ / "out").string();
  Json started = start({{"files", {good.string(), missing, (work_ / "b.jpg").string()}}, {"destination", out}});
  ASSERT_EQ(started["status"], "success");
  const std::string id = started["task_id"];
  // The shape of a version 4 UUID in lower case: the third group starts with 4 and the fourth with
  // 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;

  Json task = wait_complete(id);
  ASSERT_EQ(task["status"], "complete") << task.dump();
  // Counts the files dealt with, not the successes: it reaches 3 although two of them failed.
  EXPECT_EQ(task["current"], 3);
  EXPECT_EQ(task["total"], 3);
  // The bare name of the last file, without its folder.
  EXPECT_EQ(task["file"], "b.jpg");
  ASSERT_EQ(task["results"].size(), 3u);
  EXPECT_EQ(task["results"][0]["status"], "success");
  // The request named no format, so this also pins JPEG as the default.
  EXPECT_EQ(task["results"][0]["output"], out + "/good.jpg");
  EXPECT_TRUE(fs::file_size(work_ / "out" / "good.jpg") > 0);
  EXPECT_EQ(task["results"][1]["message"], "FileNotFoundError: PSD file not found: " + missing);
  EXPECT_EQ(task["results"][2]["message"], "ValueError: Input is not a PSD file: " + (work_ / "b.jpg").string());
  // Json is ordered_json, which keeps members in the order they were received, so this checks the
  // order of the reply as well as its names.
  std::vector<std::string> members;
  for (const auto& [key, value] : task.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"status", "current", "total", "file", "results"}));

  // Finished tasks stay; two tasks get different identifiers.
  EXPECT_EQ(progress(id), task);
  EXPECT_NE(start({{"files", Json::array()}, {"destination", out}})["task_id"], id);
}

// Both replies are compared as whole text, so an added, missing or reordered member fails the
// test.
TEST_F(Conversion, AnEmptyListCompletesAtOnceAndAnUnknownTaskIsNotFound) {
  Json started = start({{"files", Json::array()}, {"destination", work_.string()}, {"format", "png"}});
  EXPECT_EQ(wait_complete(started["task_id"]).dump(),
            R"({"status":"complete","current":0,"total":0,"file":"","results":[]})");
  // A well-formed identifier that was not taken from a start reply. The call passes through
  // signed_json, so "Task not found" is expected with status 200, not 404.
  EXPECT_EQ(progress("0f8fad5b-d9cb-469f-a165-70867728950e").dump(),
            R"({"status":"error","message":"Task not found"})");
}

TEST_F(Conversion, BodiesOutsideTheModelAre422) {
  struct Case {
    // The path to the offending value: "files":[1] is refused at element 0, while "files":"a.psd"
    // is refused at "files" itself.
    std::string endpoint, body, loc;
  };
  const Case cases[] = {
      {"psd-converter-start", R"({"files":[1],"destination":"/tmp"})", R"(["body","files",0])"},
      {"psd-converter-start", R"({"files":"a.psd","destination":"/tmp"})", R"(["body","files"])"},
      {"psd-converter-start", R"({"files":[]})", R"(["body","destination"])"},
      {"psd-converter-start", R"({"files":[],"destination":"/tmp","format":5})", R"(["body","format"])"},
      {"psd-converter-progress", R"({"task_id":7})", R"(["body","task_id"])"},
      {"psd-converter-progress", R"({})", R"(["body","task_id"])"},
  };
  for (const auto& c : cases) {
    auto reply = signed_call("POST", c.endpoint, c.body);
    EXPECT_EQ(reply.status, 422) << c.body << " " << reply.body;
    // If the reply object has no "detail", operator[] yields null here, and the is_array test
    // below reports it.
    auto detail = Json::parse(reply.body, nullptr, false)["detail"];
    ASSERT_TRUE(detail.is_array() && !detail.empty()) << reply.body;
    EXPECT_EQ(detail[0]["loc"].dump(), c.loc) << c.body;
  }
}

// The name checks see the whole text, the system calls would stop at a NUL:
// "real.psd\0evil.psd" would write its JPEG over real.psd. A relative path
// would name a file below the Engine's own folder.
TEST_F(Conversion, PathsThatANulCutsShortOrThatAreRelativeAre422AndTouchNothing) {
  // A valid document, so only the path can be the cause of a refusal. The name holds spaces and
  // two-byte UTF-8 letters; the hex escape before "t" ends there because t is no hex digit.
  const fs::path real = write_psd("IMG 2024-05-01 Hochzeit \xC3\xA9t\xC3\xA9.psd");
  const std::string before = pelnara::testing::read_text(real);
  pelnara::testing::write_text(work_ / "keep.txt", "the user's notes");
  // The length is given because a string built from "\0" alone would stop at the NUL and be empty.
  const std::string nul("\0", 1);
  const std::string folder = work_.string();
  struct Case {
    Json body;
    std::string loc, type;
  };
  const Case cases[] = {
      {{{"files", {real.string() + nul + "evil.psd"}}, {"destination", folder}}, R"(["body","files",0])", "path_nul"},
      {{{"files", {real.string() + nul + "/keep.txt" + nul + ".psd"}}, {"destination", folder}},
       R"(["body","files",0])",
       "path_nul"},
      {{{"files", {real.string(), "a.psd"}}, {"destination", folder}}, R"(["body","files",1])", "path_absolute"},
      {{{"files", {real.string()}}, {"destination", folder + nul + "/elsewhere"}},
       R"(["body","destination"])",
       "path_nul"},
      {{{"files", {real.string()}}, {"destination", ""}}, R"(["body","destination"])", "path_absolute"},
      {{{"files", {real.string()}}, {"destination", "out"}}, R"(["body","destination"])", "path_absolute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto reply = signed_call("POST", "psd-converter-start", c.body.dump());
    EXPECT_EQ(reply.status, 422) << reply.body;
    auto detail = Json::parse(reply.body, nullptr, false)["detail"];
    // Exactly one entry: in the case with two files, the good path at index 0 must not be reported
    // beside "a.psd" at index 1.
    ASSERT_TRUE(detail.is_array() && detail.size() == 1) << reply.body;
    EXPECT_EQ(detail[0]["loc"].dump(), c.loc);
    EXPECT_EQ(detail[0]["type"], c.type);
    EXPECT_TRUE(detail[0]["msg"].is_string());
  }
  // A task started wrongly would have written by now.
  Json task = wait_complete(start({{"files", Json::array()}, {"destination", folder}})["task_id"]);
  EXPECT_EQ(task["status"], "complete");
  // Cut at its NUL, the first case's path would name this very file, so its content must be what
  // was read before the requests.
  EXPECT_EQ(pelnara::testing::read_text(real), before);
  EXPECT_EQ(pelnara::testing::read_text(work_ / "keep.txt"), "the user's notes");
  // This folder would appear if the NUL in the destination were dropped and the rest of the path
  // joined on.
  EXPECT_FALSE(fs::exists(work_ / "elsewhere"));
}
