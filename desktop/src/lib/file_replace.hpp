// Replacing a user's file or a state file without ever leaving it truncated.
#pragma once
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace pelnara::lib {

// Fails with the I/O error text when `path` exists and is not writable, as a
// plain write over it would.
tl::expected<void, std::string> check_writable(const std::string& path);

// Writes `content` to a temporary file beside the target and renames it into
// place. An existing file keeps its mode; a symbolic link is written through
// to its target; an existing file that cannot be written is left untouched
// and the write fails as a plain write would. A new file gets 0666 less the
// process's umask. Errors are I/O error texts.
tl::expected<void, std::string> replace_file(const std::string& path, std::string_view content);

}  // namespace pelnara::lib
