/*
 * Packs small archives from lists of entries, unpacks them into a folder deep inside a temporary
 * tree, and checks both the result and the surroundings. The fixture's unpack() writes the package
 * beside the destination, runs unpack_package and deletes the package again. After that,
 * outside_dest() lists whatever lies elsewhere in the tree, which is how an escaped write is
 * noticed. Entries are given in archive order, and some cases depend on an earlier link being in
 * place.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pelnara/base/file_io.hpp"
#include "pelnara/testing/temp_folder.hpp"
#include "test_signer.hpp"
#include "updater/install.hpp"

namespace fs = std::filesystem;

namespace pelnara::updater {
namespace {

using testing::make_package;
using testing::PackageEntry;

class Unpack : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path();
    // Three levels below root_, so that climbing out stays within the temporary tree:
    // "../../../outside" from here is root_/outside, and "../../escape" is root_/a/escape.
    dest_ = root_ / "a" / "b" / "dest";
    fs::create_directories(dest_);
  }

  tl::expected<void, std::string> unpack(const std::vector<PackageEntry>& entries, bool gzip = true) {
    fs::path package = root_ / "package.tar.gz";
    EXPECT_TRUE(base::write_file_atomic(package, make_package(entries, gzip)));
    auto result = unpack_package(package, dest_);
    // Removed before the caller looks around, or outside_dest() would list the package itself.
    fs::remove(package);
    return result;
  }
  // Every path under root_ outside dest_.
  std::vector<std::string> outside_dest() {
    std::vector<std::string> out;
    // The iterator does not follow links to folders, so an unpacked link is not walked as if it
    // were a folder.
    for (auto& e : fs::recursive_directory_iterator(root_)) {
      auto rel = fs::relative(e.path(), root_).string();
      if (rel != "a" && rel != "a/b" && !rel.starts_with("a/b/dest")) out.push_back(rel);
    }
    return out;
  }
  pelnara::testing::TempFolder temp_;
  fs::path root_, dest_;
};

TEST_F(Unpack, UnpacksFilesFoldersAndInnerLinks) {
  auto ok = unpack({
      {PackageEntry::Dir, "./", "", 0755},
      {PackageEntry::File, "./pelnara_studio", "#!/bin/sh\n", 04755},
      {PackageEntry::Dir, "bin/engine", "", 0755},
      {PackageEntry::File, "bin/engine/Pelnara Engine", "engine", 0755},
      {PackageEntry::File, "lib/libx.so.1", "lib", 0644},
      {PackageEntry::Symlink, "lib/libx.so", "libx.so.1"},
      {PackageEntry::Symlink, "bin/engine/lib", "../../lib"},
      {PackageEntry::Hardlink, "bin/engine/copy", "bin/engine/Pelnara Engine"},
  });
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*base::read_file(dest_ / "pelnara_studio"), "#!/bin/sh\n");
  EXPECT_EQ(*base::read_file(dest_ / "bin/engine/Pelnara Engine"), "engine");
  // This path crosses two links: bin/engine/lib leads to the top lib folder, and libx.so there to
  // libx.so.1.
  EXPECT_EQ(*base::read_file(dest_ / "bin/engine/lib/libx.so"), "lib");
  EXPECT_EQ(*base::read_file(dest_ / "bin/engine/copy"), "engine");
  auto perms = fs::status(dest_ / "pelnara_studio").permissions();
  // The entry was packed with mode 04755; the leading 4 is the set-user-ID bit, and the 0755 part
  // must still leave the file executable.
  EXPECT_EQ(perms & fs::perms::set_uid, fs::perms::none) << "set-id bits are dropped";
  EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
  EXPECT_TRUE(outside_dest().empty());
}

TEST_F(Unpack, HostileEntriesAreRefusedAndWriteNothingOutside) {
  // Exists beforehand so that an escaping write would have a folder to land in. It is also the one
  // name outside_dest() may report.
  fs::create_directories(root_ / "outside");
  struct Case {
    const char* what;
    std::vector<PackageEntry> entries;
  } cases[] = {
      {"dot-dot", {{PackageEntry::File, "../../escape", "x"}}},
      {"inner dot-dot", {{PackageEntry::File, "bin/../../../escape", "x"}}},
      {"absolute", {{PackageEntry::File, (root_ / "outside/abs").string(), "x"}}},
      {"symlink out", {{PackageEntry::Symlink, "lib", "../../../outside"}}},
      {"absolute symlink", {{PackageEntry::Symlink, "lib", "/etc"}}},
      // d -> . makes "d/.." the tree's parent, though it looks inside.
      {"climb after a link", {{PackageEntry::Symlink, "d", "."}, {PackageEntry::Symlink, "up", "d/.."}}},
      {"through symlink",
       {{PackageEntry::Dir, "sub", ""}, {PackageEntry::Symlink, "lnk", "sub"}, {PackageEntry::File, "lnk/f", "x"}}},
      {"hardlink out", {{PackageEntry::Hardlink, "h", "../../../outside/target"}}},
      {"absolute hardlink", {{PackageEntry::Hardlink, "h", "/etc/passwd"}}},
      {"fifo", {{PackageEntry::Fifo, "pipe", ""}}},
  };
  for (const auto& c : cases) {
    auto result = unpack(c.entries);
    EXPECT_FALSE(result) << c.what;
    auto outside = outside_dest();
    EXPECT_EQ(outside, std::vector<std::string>{"outside"}) << c.what;
    // Cases share the destination, and a refused package may leave earlier entries behind, such as
    // the link "lnk" before the refused file. Emptying it keeps the cases independent.
    fs::remove_all(dest_);
    fs::create_directories(dest_);
  }
}

TEST_F(Unpack, OnlyGzipTarIsAccepted) {
  auto plain = unpack({{PackageEntry::File, "pelnara_studio", "x"}}, /*gzip=*/false);
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().find("gzip"), std::string::npos) << plain.error();
  fs::path junk = root_ / "junk";
  // Begins with the two gzip magic bytes but holds no valid stream, so a check of the magic alone
  // would accept it.
  ASSERT_TRUE(base::write_file_atomic(junk, "\x1f\x8b not really gzip"));
  EXPECT_FALSE(unpack_package(junk, dest_));
  // A well-formed archive without entries counts as a failure too.
  EXPECT_FALSE(unpack({}));
}

}  // namespace
}  // namespace pelnara::updater
