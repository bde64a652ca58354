/*
 * Writes and reads whole files as raw bytes, creating missing parent folders before a write.
 */
#include "pelnara/testing/files.hpp"

#include <fstream>
#include <iterator>

namespace pelnara::testing {

void write_text(const std::filesystem::path& p, const std::string& content) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string read_text(const std::filesystem::path& p) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace pelnara::testing
