#include "watermark/watermark_files.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

#include "lib/directory.hpp"
#include "pelnara/base/base64.hpp"
#include "pelnara/base/file_io.hpp"

namespace pelnara::watermark {

namespace {

constexpr std::string_view kBatchFolder = "Watermark";

Result<std::vector<std::uint8_t>> decode_data_url(std::string_view data_url) {
  auto payload = data_url_payload(data_url);
  if (!payload) return fail(payload.error());
  auto bytes = base::base64_decode(*payload);
  if (!bytes) return fail("Base64 Decode Error: " + bytes.error());
  // Empty Base64 decodes, but it is no image: nothing is written.
  if (bytes->empty()) return fail("Base64 Decode Error: the image data is empty");
  return bytes;
}

Result<void> write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  // The view covers the vector's own memory without a copy, so the bytes must stay alive during
  // the call.
  auto written =
      base::replace_user_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!written) return fail("File Save Error: " + written.error());
  return {};
}

// Why `name` cannot be used as a file inside the batch folder, or nothing.
// Both separators count: the pages send paths with either.
std::string bare_name_fault(std::string_view name) {
  if (name.empty()) return "the file name is empty";
  if (name == "." || name == "..") return "\"" + std::string(name) + "\" is not a file name";
  if (name.find_first_of("/\\") != std::string_view::npos) return "the file name holds a path separator";
  // System calls end a path at the first NUL, so such a name would reach the disk cut short.
  if (name.find('\0') != std::string_view::npos) return "the file name holds a NUL character";
  return {};
}

}  // namespace

Result<std::string_view> data_url_payload(std::string_view data_url) {
  auto comma = data_url.find(',');
  if (comma == std::string_view::npos) return fail("Invalid Data URL");
  auto rest = data_url.substr(comma + 1);
  // "data:image/png;base64,QUJD,x" gives "QUJD". Without a second comma find returns npos and
  // substr takes the whole rest. The result points into the caller's text and must not outlive it.
  return rest.substr(0, rest.find(','));
}

Result<std::string> export_watermark_image(std::string_view data_url, const std::string& file_path) {
  auto bytes = decode_data_url(data_url);
  if (!bytes) return fail(bytes.error());
  if (auto written = write_bytes(file_path, *bytes); !written) return fail(written.error());
  return file_path;
}

Result<std::string> save_batch_image(std::string_view data_url, std::string_view file_name,
                                     const std::string& root_path) {
  auto bytes = decode_data_url(data_url);
  if (!bytes) return fail(bytes.error());
  // An absolute name has a separator, so the bare-name rule covers it.
  if (auto fault = bare_name_fault(file_name); !fault.empty()) return fail("File Save Error: " + fault);
  if (root_path.empty()) return fail("File Save Error: the folder path is empty");
  if (base::holds_nul(root_path)) return fail("File Save Error: " + std::string(base::kPathHoldsNul));

  std::string folder = lib::child_path(root_path, kBatchFolder);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail("Failed to create folder: " + base::os_error_text(ec.value()));

  std::string target = lib::child_path(folder, file_name);
  if (auto written = write_bytes(target, *bytes); !written) return fail(written.error());
  return target;
}

}  // namespace pelnara::watermark
