#include "converter/psd_export.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "converter/image_encoders.hpp"
#include "pelnara/base/file_io.hpp"
#include "pelnara/base/text.hpp"

namespace pelnara::converter {

namespace psd = base::psd;

namespace {

bool is_plain_extension(std::string_view format) {
  if (format.empty()) return false;
  for (char c : format)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Mode a plain write would give a new file.
mode_t new_file_mode() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Umask:", 0) == 0) return 0666 & ~static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  return 0644;
}

// The file a plain write through this path would reach, following symbolic
// links (also dangling ones, whose target a plain write would create).
tl::expected<std::string, std::string> resolve_links(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
    if (n < 0) return tl::unexpected(base::os_error_text(errno));
    link.resize(static_cast<std::size_t>(n));
    if (link.empty()) return tl::unexpected(base::os_error_text(ENOENT));
    if (link.front() != '/') {
      auto slash = path.rfind('/');
      link = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + link;
    }
    path = std::move(link);
  }
  return tl::unexpected(base::os_error_text(ELOOP));
}

}  // namespace

std::string export_file_name(std::string_view file_path, std::string_view format_lower) {
  auto slash = file_path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? file_path : file_path.substr(slash + 1);
  auto dot = name.rfind('.');
  std::string_view stem = dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
  std::string out = stem.empty() || !base::utf8_validate(stem) ? std::string("output") : std::string(stem);
  return out + "." + std::string(format_lower);
}

tl::expected<void, std::string> replace_file_contents(const std::string& target, std::string_view content) {
  auto resolved = resolve_links(target);
  if (!resolved) return tl::unexpected(resolved.error());
  struct stat st {};
  if (::stat(resolved->c_str(), &st) == 0) {
    // A plain write opens the existing file for writing; refuse what it would.
    int fd = ::open(resolved->c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return tl::unexpected(base::os_error_text(errno));
    ::close(fd);
    if (!S_ISREG(st.st_mode)) return tl::unexpected(base::os_error_text(EINVAL));
  }
  return base::write_file_atomic(*resolved, content, {.mode = new_file_mode(), .keep_existing_mode = true});
}

tl::expected<std::string, std::string> export_psd_to_image(std::string_view file_path, std::string_view output_dir,
                                                           std::string_view output_format) {
  std::string path(file_path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return tl::unexpected(std::string("PSD file not found"));
  if (!is_plain_extension(output_format))
    return tl::unexpected(std::string("Invalid output format: use a file extension of letters and digits"));
  const std::string format = ascii_lower(output_format);

  auto source = psd::FileSource::open(path);
  if (!source) return tl::unexpected(source.error());
  auto reader = psd::CompositeReader::open(**source);
  if (!reader) return tl::unexpected(reader.error());

  std::string output(output_dir);
  if (output.empty() || (output.back() != '/' && output.back() != '\\')) output += '/';
  output += export_file_name(file_path, format);

  auto encoded = format == "png" ? encode_png(*reader) : encode_jpeg(*reader, JpegSettings{});
  if (!encoded) return tl::unexpected(encoded.error());
  auto written = replace_file_contents(output, encoded->bytes());
  if (!written) return tl::unexpected(written.error());
  return output;
}

}  // namespace pelnara::converter
