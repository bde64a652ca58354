// Folder enumeration and the naming rules shared by the local folder commands.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "pelnara/base/text.hpp"

namespace pelnara::lib {

// The folder path exactly as given, then "/" unless it already ends in "/" or
// "\" (or is empty), then the name.
std::string child_path(std::string_view folder, std::string_view name);

// The names in a folder (without "." and ".."), sorted by their case-folded
// text with byte order breaking ties, so that listings are stable whatever
// order the file system keeps. Fails with errno when the folder cannot be
// opened; an error in the middle of the enumeration ends it quietly.
tl::expected<std::vector<std::string>, int> list_folder(const std::string& folder);

// The text after the last dot of a name; none when there is no dot or the
// only dot is the first character. The view is into `name`.
std::optional<std::string_view> file_extension(std::string_view name);
template <base::temporary_string T>
std::optional<std::string_view> file_extension(T&& name) = delete;

// The last component of a path: the text after its last "/" or "\" (both
// count, as the pages send either), or the whole path. The view is into
// `path`.
std::string_view file_name(std::string_view path);
template <base::temporary_string T>
std::string_view file_name(T&& path) = delete;

// True for jpg, jpeg and png after full Unicode lower-casing; an extension
// that is not UTF-8 never matches.
bool is_photo_name(std::string_view name);

}  // namespace pelnara::lib
