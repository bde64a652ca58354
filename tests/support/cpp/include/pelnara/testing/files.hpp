// Small file helpers for tests.
#pragma once
#include <filesystem>
#include <string>

namespace pelnara::testing {

// Writes the bytes, creating the missing parent folders.
void write_text(const std::filesystem::path& p, const std::string& content);

// The whole file, or "" when it cannot be read.
std::string read_text(const std::filesystem::path& p);

}  // namespace pelnara::testing
