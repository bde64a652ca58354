// Writes a PSD file's stored composite image as a JPEG or PNG file beside
// other files the user chose: the body of the export_psd_to_image command.
#pragma once
#include <string>
#include <string_view>

#include "pelnara/base/result.hpp"

namespace pelnara::converter {

// Writes "<stem>.<format lower-cased>" into output_dir: PNG (RGBA) when the
// format is "png", otherwise JPEG (quality 95, 4:4:4) under that name. The
// answer is the written path; an existing file is replaced atomically. The
// format must be a plain extension of ASCII letters and digits.
Result<std::string> export_psd_to_image(std::string_view file_path, std::string_view output_dir,
                                        std::string_view output_format);

// "<stem>.<format>" for the path's final component (either separator); the
// stem is "output" when the name has none or is not valid UTF-8.
std::string export_file_name(std::string_view file_path, std::string_view format_lower);

}  // namespace pelnara::converter
