// The folder scan behind a new upload: the photos of a folder tree, grouped
// by folder with their sizes and dates.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "pelnara/base/result.hpp"

namespace pelnara::upload {

// One member per folder holding photos, keyed by its path relative to `path`
// with "/" separators ("Root" for `path` itself): {count, files: [{d, n, s}]}.
// Links to folders are not entered. Never fails: an unusable path gives {}.
Result<nlohmann::json> scan_local_folder(const std::string& path);

// "%d/%m/%Y" in the local time zone, or "--/--/----" when there is no time
// or it cannot be converted.
std::string modification_date_text(std::optional<std::int64_t> seconds_since_epoch);

}  // namespace pelnara::upload
