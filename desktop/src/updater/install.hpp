// Installing a package (a gzip'd tar of the install tree) beside the tree
// and swapping it in, so that any failure leaves the old tree in place.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "pelnara/base/result.hpp"

namespace pelnara::updater {

// The program inside an install tree; the relaunch starts it.
inline constexpr std::string_view kProgramName = "pelnara_studio";
std::filesystem::path relaunch_target(const std::filesystem::path& install_tree);

// A private (0700) folder beside the install tree that holds the download,
// the unpacked new tree and, after the swap, the old one. It is removed with
// everything in it when the object goes; leftovers of an earlier, interrupted
// run are removed when a new one is created.
class StagingArea {
 public:
  static Result<StagingArea> create(const std::filesystem::path& install_tree);
  ~StagingArea();
  StagingArea(StagingArea&& other) noexcept;
  StagingArea& operator=(StagingArea&&) = delete;
  StagingArea(const StagingArea&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path package_path() const { return dir_ / "package.tar.gz"; }
  std::filesystem::path new_tree() const { return dir_ / "new"; }

  // Unpacks the package into new_tree() and checks it holds the program.
  Result<void> unpack(const std::filesystem::path& package) const;
  // Puts new_tree() in place of install_tree; the old tree moves into the
  // staging folder (and goes with it).
  Result<void> swap_into(const std::filesystem::path& install_tree) const;

 private:
  explicit StagingArea(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

// Unpacks a gzip'd tar into dest (an existing, empty folder). Refuses, with
// the entry named, absolute paths, ".." components, links that lead out of
// the tree, entries written through a link, and entries other than files,
// folders and links. Set-id bits are dropped; ownership is not restored.
Result<void> unpack_package(const std::filesystem::path& package, const std::filesystem::path& dest);

}  // namespace pelnara::updater
