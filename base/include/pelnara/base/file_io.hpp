// Reading whole files, and replacing a file so that a reader sees the old or
// the new content, never a truncated one.
#pragma once
#include <sys/types.h>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "pelnara/base/result.hpp"

namespace pelnara::base {

struct AtomicWriteOptions {
  // Mode of the new file. When keep_existing_mode is set and the target exists,
  // its mode wins.
  mode_t mode = 0644;
  bool keep_existing_mode = false;
  // When the target is a symbolic link, replace the file it points to.
  bool follow_symlink = false;
  // When false, a target that exists (even one made meanwhile by another
  // writer) is left as it is and the write fails with EEXIST's text.
  bool replace_existing = true;
};

// Writes to a temporary file in the target's folder, fsyncs it, renames it
// over the target and fsyncs the folder. The temporary is locked (flock)
// while it exists; unlocked temporaries of the same target older than a
// minute, left by a writer that was killed, are removed first. The error
// text is the system's message followed by " (os error N)".
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view content,
                               const AtomicWriteOptions& options = {});

// The same with the content of `source`, read as it is copied; the new file
// gets the source's mode.
Result<void> copy_file_atomic(const std::filesystem::path& source, const std::filesystem::path& target);

// Fails with the system's error text when `path` exists and cannot be opened
// for writing (or is not a regular file), as a plain write over it would.
// Immutable files are refused even for root.
Result<void> check_writable(const std::filesystem::path& path);

// Replaces a user's file the way a plain write would, but atomically: a
// symbolic link (even a dangling one) is written through to its target, an
// existing file keeps its mode and is refused when a plain write would be,
// a new file gets 0666 less the umask.
Result<void> replace_user_file(const std::filesystem::path& path, std::string_view content);

// Writes the new content of a file to the temporary's descriptor; its error
// text fails the write, which then leaves the target as it was.
using FileFill = std::function<Result<void>(int fd)>;

// replace_user_file with the content written by `fill` as it is made, so a
// large file is never held whole in memory.
Result<void> replace_user_file_with(const std::filesystem::path& path, const FileFill& fill);

// The whole content of a regular file; the error text as for write_file_atomic.
Result<std::string> read_file(const std::filesystem::path& path);

// The same, but anything other than a regular file (a named pipe, a device,
// a folder) is refused with kNotRegularFile before a byte is read, so the
// call never waits for a writer. Links are followed.
inline constexpr std::string_view kNotRegularFile = "not a regular file";
Result<std::string> read_regular_file(const std::filesystem::path& path);

// Writes all of `content` to the descriptor, again after a short write or
// an interruption; the error text as for write_file_atomic.
Result<void> write_all(int fd, std::string_view content);

// The user's private folder for files with fixed names: <temp>/pelnara-<uid>
// (the temp folder as std::filesystem gives it), made 0700 when missing.
// Refused, with a text, when it is a link, not a folder, another user's, or
// open to group or others: such a folder may be someone else's trap.
Result<std::filesystem::path> private_temp_folder();

// "<message> (os error <errno>)" for a system error code.
std::string os_error_text(int error_number);

// A path text with a NUL would reach the system cut short at the NUL, naming
// another file than the one its caller checked. Every reader and writer here
// refuses it with this text.
inline constexpr std::string_view kPathHoldsNul = "the path holds a NUL character";
bool holds_nul(const std::filesystem::path& path);

}  // namespace pelnara::base
