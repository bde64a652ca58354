// The router `image_router`: smoothing of one photo, and the bulk job that
// smooths every photo of a folder tree with its progress record and stop.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "http/router.hpp"

namespace pelnara::engine::imageCorrection {

inline constexpr const char* kOutputFolder = "Pelnara Retouch";

http::Router make_router();

struct ListedFile {
  std::filesystem::path path;      // the folder joined with `relative`
  std::filesystem::path relative;  // below the folder
};

// The .jpg, .jpeg and .png files (any letter case) under `input_dir`, in
// pre-order: a folder's own files in listing order, then each sub-folder in
// turn. Links to folders are not followed, unreadable folders are skipped,
// and the job's own output folder "Pelnara Retouch" directly inside
// `input_dir` is never entered. Empty for anything but an existing folder.
std::vector<ListedFile> getFilesList(const std::filesystem::path& input_dir);

}  // namespace pelnara::engine::imageCorrection
