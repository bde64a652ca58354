// The upload worker of one QR album session: batches of at most 100 files,
// presigned URLs from the cloud, each image shrunk and PUT, progress events,
// and at the end the album's confirmation and the removal of its rows.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pelnara/base/result.hpp"
#include "pelnara/shell/app.hpp"

namespace pelnara::qr_album {

inline constexpr int kBatchFiles = 100;
inline constexpr const char* kPresignPath = "presigned-urls-universal/album";
inline constexpr const char* kConfirmPath = "qr-status";
inline constexpr const char* kProgressEvent = "upload-progress";
inline constexpr const char* kNothingUploaded = "No file of the album could be uploaded";

using ConsoleLine = std::function<void(const std::string&)>;

// What the worker reaches outside its own memory.
struct WorkerEnvironment {
  std::optional<std::filesystem::path> app_data_dir;
  // One call of the encrypted cloud API (body, path, method).
  std::function<Result<nlohmann::json>(const nlohmann::json& body, std::string_view path, std::string_view method)>
      cloud;
  // An "upload-progress" payload to every window.
  std::function<void(const nlohmann::json& payload)> emit;
  // Runs the shrinking on the pool for blocking work and waits for it; an
  // exception means the step could not run, a failure that the file cannot
  // be made into the JPEG to send.
  std::function<Result<std::string>(const std::string& bytes)> shrink;
  ConsoleLine out, err;
  std::chrono::milliseconds put_timeout = std::chrono::seconds(60);
};

// The environment of the running program: the shared state's session, the
// application's events, the console.
WorkerEnvironment program_environment(shell::App& app);

// The file name sent for a path: its last component, "unknown_image.jpg"
// when there is none or it is not valid UTF-8.
std::string upload_file_name(std::string_view path);

Result<void> process_and_upload_album_files_in_batches(const WorkerEnvironment& env, const std::string& session_id);

// The detached task: runs the worker and prints its error, if any.
void album_upload_task(const WorkerEnvironment& env, const std::string& session_id);

}  // namespace pelnara::qr_album
