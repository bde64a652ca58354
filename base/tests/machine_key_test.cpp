/*
 * Checks how the machine identifier is read from a file, and how a key is derived from it. The
 * fixture writes identifier files into a temporary folder for the trimming and fallback tests,
 * while the key tests compare derive_key_from_identifier with fixed answers and with derive_key.
 */
#include "pelnara/base/machine_key.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "pelnara/testing/temp_folder.hpp"

#include "pelnara/base/crypto.hpp"
#include "pelnara/build_settings.hpp"

using namespace pelnara::base;
namespace fs = std::filesystem;

namespace {
class MachineIdFile : public ::testing::Test {
 protected:
  // Comes before dir_, whose initialiser reads its path.
  pelnara::testing::TempFolder temp_;
  fs::path dir_ = temp_.path();
  fs::path write(std::string_view content) {
    auto p = dir_ / "machine-id";
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the path is returned; binary mode keeps \r\n as given.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
};
bool default_settings() {
  return pelnara::build_settings::key_salt == "pelnara-studio-bridge-salt-v01" &&
         pelnara::build_settings::fallback_machine_id == "pelnara-fallback-machine-0001";
}
}  // namespace

TEST_F(MachineIdFile, IdentifierIsTrimmedButNotCaseFolded) {
  // The case with NULs passes its length of 5, since a plain literal would end at the first NUL
  // and test nothing.
  const std::pair<std::string, std::string> cases[] = {
      {"8f14e45fceea167a5a36dedd4bea2543\n", "8f14e45fceea167a5a36dedd4bea2543"},
      {"  8F14E45F-CEEA \t\r\n", "8F14E45F-CEEA"},
      {std::string("abc\0\0", 5), "abc"},
      {"\xC2\xA0\xE3\x80\x80id\xE2\x80\xA8", "id"},  // NBSP, ideographic space, line separator
      {"a b", "a b"},
  };
  for (const auto& [content, expected] : cases) EXPECT_EQ(machine_identifier(write(content)), expected);
}

TEST_F(MachineIdFile, FallsBackWhenMissingOrBlank) {
  const std::string fallback(pelnara::build_settings::fallback_machine_id);
  EXPECT_EQ(machine_identifier(dir_ / "absent"), fallback);
  EXPECT_EQ(machine_identifier(write("")), fallback);
  EXPECT_EQ(machine_identifier(write(" \n\t")), fallback);
  EXPECT_EQ(machine_identifier(dir_), fallback);  // a folder cannot be read as a file
}

// These answers pin the key of every existing installation: a change here makes
// stored sessions unreadable and every Engine request fail.
TEST(MachineKey, KnownAnswers) {
  // The answers depend on the salt and the fallback identifier, so they hold for the default
  // settings only.
  if (!default_settings()) GTEST_SKIP() << "built with non-default key settings";
  EXPECT_EQ(hex_lower(derive_key_from_identifier("8f14e45fceea167a5a36dedd4bea2543")),
            "75ebe6b243f323b5f44a51d01b3d9fd099bf2e8403989727884d5902f8f4f5ff");
  EXPECT_EQ(hex_lower(derive_key_from_identifier(pelnara::build_settings::fallback_machine_id)),
            "16e9647425346c2e9b8d2698ff43a89851c32049c10c88464363704d02a5dca0");
}

TEST(MachineKey, DeriveKeyIsStableForThisMachine) {
  EXPECT_EQ(derive_key(), derive_key());
  // The key differs between machines, so it is compared with the two-step derivation and not with
  // a constant.
  EXPECT_EQ(derive_key(), derive_key_from_identifier(machine_identifier()));
}
