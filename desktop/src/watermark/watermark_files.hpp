// The two writers of the Watermark screen. The page does all drawing and
// encoding; these only decode the data URL it sends and write the bytes.
#pragma once
#include <string>
#include <string_view>

#include "pelnara/base/result.hpp"
#include "pelnara/base/text.hpp"

namespace pelnara::watermark {

// The encoded part of a data URL: the text after its first comma, up to the
// next comma when there is one. Fails with "Invalid Data URL" without a comma.
// The view is into `data_url`.
Result<std::string_view> data_url_payload(std::string_view data_url);
template <base::temporary_string T>
Result<std::string_view> data_url_payload(T&& data_url) = delete;

// Writes the decoded data URL to `file_path` (created or replaced) and
// answers `file_path`.
Result<std::string> export_watermark_image(std::string_view data_url, const std::string& file_path);

// Writes the decoded data URL to "<root_path>/Watermark/<file_name>",
// making the folder when needed, and answers that path. `file_name` must be
// a bare name and `root_path` must not be empty, so that nothing lands
// outside the "Watermark" folder.
Result<std::string> save_batch_image(std::string_view data_url, std::string_view file_name,
                                     const std::string& root_path);

}  // namespace pelnara::watermark
