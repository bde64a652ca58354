// What a web view may load in the program's windows, and the save of a
// page's download through the dialog plug-in.
#include "web_save.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <mutex>

#include "pelnara/testing/eventually.hpp"
#include "pelnara/testing/files.hpp"
#include "pelnara/testing/temp_folder.hpp"
#include "program/startup.hpp"
#include "test_support.hpp"

namespace pelnara::testing {
namespace {

namespace fs = std::filesystem;
using shell::detail::NavigationVerdict;

// The link flag alone can turn the verdict: the same data:image/png address is refused without it
// and saved with it. The host must match up to its slash, because localhost.evil.example begins
// with the same text as the program's own host. An https link gets JudgeResponse, as its address
// does not prove what the server will send.
TEST(WebSave, OnlyTheProgramsPagesLoadAndPicturesOfLinksAreSaved) {
  struct Case {
    const char* uri;
    bool link;
    NavigationVerdict want;
  };
  for (const auto& c : std::vector<Case>{
           {"pelnara-app://localhost/index.html", false, NavigationVerdict::Allow},
           {"pelnara-app://localhost/Upload/upload.html", true, NavigationVerdict::Allow},
           {"pelnara-app://localhost.evil.example/index.html", false, NavigationVerdict::Refuse},
           {"pelnara-app://localhost", false, NavigationVerdict::Refuse},
           {"https://cloud.example/checkout", false, NavigationVerdict::Refuse},
           {"http://127.0.0.1:8080/qr.png", true, NavigationVerdict::Refuse},
           {"file:///etc/passwd", true, NavigationVerdict::Refuse},
           {"javascript:alert(1)", true, NavigationVerdict::Refuse},
           {"data:text/html,<script>alert(1)</script>", true, NavigationVerdict::Refuse},
           {"data:image/png;base64,iVBORw0KGgo=", false, NavigationVerdict::Refuse},
           {"data:image/png;base64,iVBORw0KGgo=", true, NavigationVerdict::Save},
           {"DATA:IMAGE/svg+xml,<svg/>", true, NavigationVerdict::Save},
           {"https://cdn.example/qr.png", true, NavigationVerdict::JudgeResponse},
           {"about:blank", true, NavigationVerdict::Refuse},
       }) {
    // The message prints the flag as well, since one address appears in two rows.
    EXPECT_EQ(shell::detail::judge_navigation(c.uri, c.link), c.want) << c.uri << " link " << c.link;
  }
  // The content type decides here, whatever its letter case; an empty type counts as no picture.
  EXPECT_TRUE(shell::detail::is_saved_response("image/png"));
  EXPECT_TRUE(shell::detail::is_saved_response("IMAGE/jpeg"));
  EXPECT_FALSE(shell::detail::is_saved_response("text/html"));
  EXPECT_FALSE(shell::detail::is_saved_response(""));
}

// Slashes and backslashes both separate parts, so "a\b\c.png" gives "c.png". When the last part is
// empty or "..", the name falls back to "download". A line break is dropped from within the name,
// while a leading dot stays.
TEST(WebSave, TheProposedNameIsTheLastPartOfTheSuggestion) {
  for (const auto& [suggested, want] : std::vector<std::pair<std::string, std::string>>{
           {"Pelnara_QRCode.png", "Pelnara_QRCode.png"},
           {"../../.bashrc", ".bashrc"},
           {"a\\b\\c.png", "c.png"},
           {"", "download"},
           {"..", "download"},
           {"dir/", "download"},
           {std::string("qr\ncode.png"), "qrcode.png"},
       }) {
    EXPECT_EQ(shell::detail::proposed_file_name(suggested), want) << suggested;
  }
}

TEST(WebSave, TheDownloadFolderIsPrivate) {
  auto folder = shell::detail::make_download_folder();
  ASSERT_TRUE(folder) << folder.error();
  struct stat st {};
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  // The mask strips the file type from st_mode and leaves the permission bits: full access for the
  // owner, none for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The first folder still exists here, so a fixed name would show up as a clash or as the same
  // path twice.
  auto other = shell::detail::make_download_folder();
  ASSERT_TRUE(other);
  EXPECT_NE(*folder, *other);
  fs::remove_all(*folder);
  fs::remove_all(*other);
}

// Runs save_download against a started headless program. A test makes the file with downloaded(),
// passes it to save() with the dialog's answer, then checks the outcome and what is left on disk.
class SaveDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = shell::HeadlessApp::create(program::assemble({}, {}, {}), fixture_context());
    if (!made) throw std::runtime_error(made.error());
    app_ = std::move(*made);
    app_->start();
  }

  // A finished download's file in its own private folder.
  fs::path downloaded(const std::string& content) {
    auto folder = shell::detail::make_download_folder();
    // Throws because gtest's ASSERT macros need a function that returns void.
    if (!folder) throw std::runtime_error(folder.error());
    // The file's own name differs from the name passed to save_download, so the default path a
    // test sees in the request can't have come from the file.
    write_text(*folder / "download", content);
    return *folder / "download";
  }

  // Saves with the dialog answering `answer` and returns the outcome and
  // the request the dialog saw.
  std::pair<Result<std::optional<fs::path>>, shell::FileDialogRequest> save(const fs::path& file,
                                                                            shell::DialogAnswer answer) {
    shell::FileDialogRequest seen;
    // The dialog is answered inside the presenter call itself, after the request has been copied
    // for the caller.
    app_->set_dialog_presenter([&](const shell::FileDialogRequest& r, std::function<void(shell::DialogAnswer)> done) {
      seen = r;
      done(answer);
    });
    // A promise takes one value only, so a second call of the completion callback would throw
    // std::future_error.
    std::promise<Result<std::optional<fs::path>>> outcome;
    auto got = outcome.get_future();
    shell::detail::save_download(*app_, file, "Pelnara_QRCode.png", "main",
                                 [&](auto result) { outcome.set_value(std::move(result)); });
    // Polls with a zero timeout and settles the program between looks, since a plain blocking
    // get() here would keep this thread from calling settle().
    eventually(
        [&] {
          if (got.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return true;
          app_->settle();
          return false;
        },
        std::chrono::seconds(5), std::chrono::milliseconds(10));
    return {got.get(), seen};
  }

  // Members are destroyed in reverse order, so the program goes before the folder it may have
  // written to.
  TempFolder out_;
  std::unique_ptr<shell::HeadlessApp> app_;
};

TEST_F(SaveDownload, TheChosenFileGetsTheBytesAndTheDownloadFolderGoes) {
  // The first byte is outside ASCII and not valid UTF-8 on its own, so a conversion of the content
  // as text would show in the comparison.
  auto file = downloaded("\x89PNG picture");
  auto target = out_.path() / "Saved QR.png";
  // The target already exists and must end up with the new bytes alone, neither kept nor appended
  // to.
  write_text(target, "an older file");
  auto [outcome, request] = save(file, std::vector<fs::path>{target});
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, target);
  EXPECT_EQ(read_text(target), "\x89PNG picture");
  EXPECT_EQ(request.kind, shell::FileDialogRequest::Kind::Save);
  EXPECT_EQ(request.default_path, "Pelnara_QRCode.png");
  EXPECT_EQ(request.owner, "main");
  // The parent is the private folder made for this download, so removing just the file would not
  // be enough.
  EXPECT_FALSE(fs::exists(file.parent_path()));
}

TEST_F(SaveDownload, ACancelWritesNothingAndAFailedCopySaysWhy) {
  auto file = downloaded("picture");
  auto cancelled = save(file, std::nullopt).first;
  ASSERT_TRUE(cancelled) << cancelled.error();
  // A cancel is a success with no path. The callback thus tells three endings apart: a path, an
  // empty optional, and an error.
  EXPECT_EQ(*cancelled, std::nullopt);
  EXPECT_FALSE(fs::exists(file.parent_path()));
  EXPECT_TRUE(fs::is_empty(out_.path()));

  auto again = downloaded("picture");
  // The folder "missing" does not exist, so the copy can't create its file. The save must report
  // the system's reason and must not create the folder itself.
  auto failed = save(again, std::vector<fs::path>{out_.path() / "missing" / "qr.png"}).first;
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("No such file or directory"), std::string::npos) << failed.error();
  // The download is cleaned up after a failure too, so a failed save can't be repeated from the
  // same file.
  EXPECT_FALSE(fs::exists(again.parent_path()));
  EXPECT_FALSE(fs::exists(out_.path() / "missing"));
}

}  // namespace
}  // namespace pelnara::testing
