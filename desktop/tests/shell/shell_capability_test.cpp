// The resolved capability as the shell enforces it, and its scopes.
#include <gtest/gtest.h>

#include <set>

#include "test_support.hpp"

namespace pelnara::testing {
namespace {

// The controls window is left out on purpose of the checks: the tests below use it as the window
// that is refused.
const char* const kGrantedWindows[] = {"main", "splashscreen", "settings", "exporter"};

TEST(Capability, GrantsTheTableToTheFourWindowsOnly) {
  auto context = program_context();
  const auto& cap = context.capability;
  std::set<std::string> ops;
  for (const auto& g : cap.grants()) {
    ops.insert(g.operation);
    EXPECT_TRUE(g.local_only) << g.operation;
    // Compared as sets, so the order in which a grant lists its windows does not matter.
    EXPECT_EQ(std::set<std::string>(g.windows.begin(), g.windows.end()),
              std::set<std::string>(std::begin(kGrantedWindows), std::end(kGrantedWindows)));
  }
  EXPECT_EQ(ops.size(), 149u);
  // The set above and this list have the same size, so no operation is granted twice. Both numbers
  // must change together when an operation is added or removed.
  EXPECT_EQ(cap.grants().size(), 149u);
  for (const char* op :
       {"plugin:event|listen", "plugin:dialog|open", "plugin:fs|read_dir", "plugin:updater|download_and_install",
        "plugin:process|restart", "plugin:window|set_always_on_top", "plugin:store|save"}) {
    EXPECT_TRUE(ops.count(op)) << op;
  }
  // Nothing that starts a program or resizes a window is granted.
  for (const char* op :
       {"plugin:shell|execute", "plugin:shell|spawn", "plugin:window|set_size", "plugin:window|minimize"}) {
    EXPECT_FALSE(ops.count(op)) << op;
  }
}

TEST(Capability, ChecksWindowLabelOperationAndOrigin) {
  auto context = program_context();
  const auto& cap = context.capability;
  for (const auto& g : cap.grants()) {
    // The last argument says whether the page is of local origin; the same call with false is
    // refused below.
    for (const char* label : kGrantedWindows) EXPECT_TRUE(cap.check(g.operation, label, true)) << g.operation << label;
    auto refused = cap.check(g.operation, "controls", true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Command " + g.operation + " not allowed by ACL");
    EXPECT_FALSE(cap.check(g.operation, "main", false)) << "remote origin: " << g.operation;
    EXPECT_FALSE(cap.check(g.operation, "Main", true));  // exact labels
  }
  for (const char* label : kGrantedWindows) {
    // An operation granted to nobody gets the same wording as one refused to a single window, so
    // the message does not tell the cases apart.
    EXPECT_EQ(cap.check("plugin:window|set_size", label, true).error(),
              "Command plugin:window|set_size not allowed by ACL");
  }
}

TEST(Capability, FileSystemScopeIsTheAppFolderPlusPickedPaths) {
  TempAppData data;
  auto context = program_context();
  // A copy, so the folder set and the paths picked below do not change the scope inside the
  // context.
  auto scope = context.capability.fs_scope();
  scope.set_app_data(data.app_folder());
  const auto home = data.app_folder();
  EXPECT_TRUE(scope.check(home));
  EXPECT_TRUE(scope.check(home / "pelnaraSettings"));
  EXPECT_TRUE(scope.check(home / "deep" / "er" / "file.txt"));
  auto outside = data.root() / "Photos" / "a.jpg";
  // A path elsewhere, one that begins in the app folder but climbs out of it, a neighbouring
  // folder with its own name, and a relative path.
  const std::filesystem::path cases[] = {outside, home / ".." / "elsewhere", data.root() / "com.pelnara.studio2" / "x",
                                         "relative/path"};
  for (const auto& p : cases) {
    auto r = scope.check(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error(), "forbidden path: " + p.string());
  }
  // A picked file is allowed by itself; a picked folder with what it holds.
  scope.allow_picked(outside, false);
  EXPECT_TRUE(scope.check(outside));
  EXPECT_FALSE(scope.check(data.root() / "Photos" / "b.jpg"));
  auto picked_dir = data.root() / "Shoot [*]";
  // Read as a pattern, the star in this name would also match "Shoot [x]". The last check shows
  // that a longer name with the same beginning is a different folder.
  scope.allow_picked(picked_dir, true);
  EXPECT_TRUE(scope.check(picked_dir / "sub" / "c.jpg"));
  EXPECT_FALSE(scope.check(data.root() / "Shoot [x]" / "c.jpg"));  // glob characters taken literally
  EXPECT_FALSE(scope.check(data.root() / "Shoot [*]x" / "c.jpg"));

  shell::PathScope no_home({"$APPDATA", "$APPDATA/**"}, {});
  no_home.set_app_data(std::nullopt);
  EXPECT_FALSE(no_home.check("/x"));
}

TEST(Capability, OpenerScopeAllowsWebMailAndPhoneOnly) {
  auto context = program_context();
  const auto& scope = context.capability.opener_scope();
  for (const char* ok : {"https://cloud.pelnara.studio/login/", "http://example.com", "mailto:a@b.c", "tel:+49123"}) {
    EXPECT_TRUE(scope.check(ok)) << ok;
  }
  // The app's own login scheme is refused like the others, and HTTPS with a single slash does not
  // count as a web address.
  for (const char* bad : {"file:///etc/passwd", "pelnara://login?x=1", "javascript:alert(1)", "HTTPS:/x", "ftp://h/"}) {
    EXPECT_FALSE(scope.check(bad)) << bad;
  }
}

TEST(Glob, SegmentAndDeepWildcards) {
  struct Case {
    const char* pattern;
    const char* text;
    bool path_mode;
    bool match;
  } cases[] = {
      {"/a/*", "/a/b", true, true},
      {"/a/*", "/a/b/c", true, false},
      {"/a/**", "/a/b/c", true, true},
      {"/a/**", "/a", true, false},
      {"https://*", "https://x/y", false, true},
      {"mailto:*", "mailto:", false, true},
      {"/a/?", "/a/b", true, true},
      {"/a/?", "/a/bc", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::glob_match(c.pattern, c.text, c.path_mode), c.match) << c.pattern << " ~ " << c.text;
  }
}

}  // namespace
}  // namespace pelnara::testing
