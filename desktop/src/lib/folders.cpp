#include "lib/folders.hpp"

#include <sys/stat.h>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <optional>
#include <set>
#include <utility>

#include "lib/directory.hpp"
#include "lib/thumbnails.hpp"
#include "pelnara/base/base64.hpp"
#include "pelnara/base/exif.hpp"
#include "pelnara/base/file_io.hpp"
#include "pelnara/base/result.hpp"
#include "pelnara/base/text.hpp"

namespace pelnara::lib {

namespace {

using FolderId = std::pair<dev_t, ino_t>;

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
constexpr std::string_view kJpegSignature("\xff\xd8\xff", 3);

bool is_webp_path(const std::string& path) {
  // Searching for a dot or a slash together means a dot in a folder name does not count:
  // "shots.webp/final" stops at the slash. Unlike file_extension, a bare ".webp" does match.
  auto dot = path.find_last_of("./");
  if (dot == std::string::npos || path[dot] != '.') return false;
  std::string ext = path.substr(dot + 1);
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == "webp";
}

// Text that fails this test is left out of the folder listings, because nlohmann's dump throws on
// invalid UTF-8 by default.
bool is_valid_text(std::string_view s) { return static_cast<bool>(base::utf8_validate(s)); }

// Depth first; `ancestors` holds the folders on the way down, so that a link
// leading back up is listed but not entered.
void collect_sub_folders(const std::string& folder, nlohmann::json& out, std::set<FolderId>& ancestors) {
  auto names = list_folder(folder);
  if (!names) return;
  for (const auto& name : *names) {
    std::string child = child_path(folder, name);
    struct stat st {};
    if (::stat(child.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (is_valid_text(child)) out.push_back(child);
    FolderId id{st.st_dev, st.st_ino};
    if (!ancestors.insert(id).second) continue;
    collect_sub_folders(child, out, ancestors);
    // Removing the folder on the way back keeps the set to the current chain, so a folder reached
    // through two sibling links is entered both times.
    ancestors.erase(id);
  }
}

}  // namespace

Result<nlohmann::json> get_sub_folders(const std::string& folder_path, bool recursive) {
  auto out = nlohmann::json::array();
  struct stat st {};
  if (::stat(folder_path.c_str(), &st) != 0) return out;
  if (recursive) {
    // The starting folder is an ancestor too, so a link back to it is listed but not entered.
    std::set<FolderId> ancestors{{st.st_dev, st.st_ino}};
    collect_sub_folders(folder_path, out, ancestors);
    return out;
  }
  auto names = list_folder(folder_path);
  if (!names) return out;
  for (const auto& name : *names) {
    struct stat child {};
    if (::stat(child_path(folder_path, name).c_str(), &child) != 0 || !S_ISDIR(child.st_mode)) continue;
    if (is_valid_text(name)) out.push_back(name);
  }
  return out;
}

Result<nlohmann::json> get_folder_images(const std::string& folder_path) {
  auto names = list_folder(folder_path);
  if (!names) return fail(base::os_error_text(names.error()));
  auto out = nlohmann::json::array();
  for (const auto& name : *names) {
    if (!is_photo_name(name)) continue;
    std::string child = child_path(folder_path, name);
    struct stat st {};
    if (::stat(child.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A path that is not UTF-8 is still listed, but its text then differs from the bytes on disk.
    out.push_back(base::utf8_lossy(child));
  }
  return out;
}

// 1572864 bytes give "1.5 MB" and 10240 bytes "0.0 MB". The largest 64-bit size comes to
// 17592186044416.0, 16 characters, so the buffer cannot run out.
std::string size_text(std::uint64_t bytes) {
  char buffer[64];
  // to_chars is locale-independent and correctly rounded, unlike printf under
  // a locale with a decimal comma.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(bytes) / 1048576.0,
                                 std::chars_format::fixed, 1);
  return std::string(buffer, end) + " MB";
}

Result<nlohmann::json> get_file_size(const std::string& file_path) {
  struct stat st {};
  if (::stat(file_path.c_str(), &st) != 0) return fail(base::os_error_text(errno));
  return size_text(static_cast<std::uint64_t>(st.st_size));
}

namespace {

// The new JPEG with the EXIF block of the JPEG it replaces (camera, lens,
// capture date, copyright), told that its pixels are upright and without the
// old thumbnail. A target without EXIF, or whose EXIF cannot be read, gives
// nothing to carry over.
std::optional<std::string> with_metadata_of(const std::string& path, std::string_view jpeg) {
  // Only a photo is looked into: opening a named pipe would wait for a writer.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto source = base::psd::FileSource::open(path);
  if (!source) return std::nullopt;
  auto block = base::exif::jpeg_exif_block(**source);
  if (!block || !*block) return std::nullopt;
  auto upright = base::exif::upright_without_thumbnail(**block);
  if (!upright) return std::nullopt;
  auto carried = base::exif::with_exif_block(jpeg, *upright);
  if (!carried) return std::nullopt;
  return std::move(*carried);
}

}  // namespace

Result<nlohmann::json> save_final_image(const std::string& path, const std::string& base64_data) {
  auto bytes = base::base64_decode(base64_data);
  if (!bytes) return fail("Failed to decode image data: " + bytes.error());
  // Empty Base64 decodes, but it is no image: the photo stays as it is.
  if (bytes->empty()) return fail("Failed to decode image data: the image data is empty");
  std::string_view content(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  std::string with_exif;
  if (content.starts_with(kJpegSignature)) {
    if (auto carried = with_metadata_of(path, content)) {
      with_exif = std::move(*carried);
      content = with_exif;
    }
  }
  // The page's canvas cannot encode WebP and hands PNG instead: a .webp file
  // gets those pixels as lossless WebP, never PNG bytes under its name.
  std::string webp;
  if (is_webp_path(path) && content.starts_with(kPngSignature)) {
    auto image = decode_png_bytes(content);
    if (!image) return fail("Failed to decode image data: " + image.error());
    auto encoded = encode_lossless_webp(*image, kFastWebp);
    if (!encoded) return fail("Failed to save image to disk: " + encoded.error());
    webp = std::move(*encoded);
    content = webp;
  }
  auto written = base::replace_user_file(path, content);
  if (!written) return fail("Failed to save image to disk: " + written.error());
  return "Image successfully saved with all filters!";
}

}  // namespace pelnara::lib
