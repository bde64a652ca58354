// Build step: composes each script template from its source and the shared
// routines it includes, checks its slots, and writes the composed templates
// as a header (embedded in the Engine) and as .jsx files beside it.
//
//   compose_scripts <source folder> <header out> <jsx out folder> <template>...
//
// A line `//@include "routines/name.jsx"` is replaced by that file (each file
// once per template, includes nested). The only percent signs allowed are
// the slots `%s`.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

const std::string kDelimiter = "PELNARA_SCRIPT";

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void compose(const fs::path& root, const fs::path& file, std::set<fs::path>& seen, std::string& out) {
  fs::path canonical = fs::weakly_canonical(root / file);
  if (!seen.insert(canonical).second) return;
  std::istringstream lines(read(canonical));
  std::string line;
  const std::string directive = "//@include \"";
  while (std::getline(lines, line)) {
    if (line.rfind(directive, 0) == 0) {
      auto end = line.find('"', directive.size());
      if (end == std::string::npos) throw std::runtime_error("bad include in " + file.string() + ": " + line);
      compose(root, line.substr(directive.size(), end - directive.size()), seen, out);
      continue;
    }
    out += line;
    out += '\n';
  }
}

std::size_t count_slots(const std::string& name, const std::string& text) {
  std::size_t slots = 0;
  for (std::size_t i = text.find('%'); i != std::string::npos; i = text.find('%', i + 1)) {
    if (text.compare(i, 2, "%s") != 0)
      throw std::runtime_error(name + ": a percent sign that is not a slot at offset " + std::to_string(i));
    ++slots;
  }
  return slots;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: compose_scripts <source folder> <header out> <jsx out folder> <template>...\n";
    return 2;
  }
  try {
    fs::path root = argv[1];
    fs::path jsx_out = argv[3];
    fs::create_directories(jsx_out);
    std::string header =
        "// Generated at build time by compose_scripts; do not edit.\n#pragma once\n#include <cstddef>\n"
        "#include <string_view>\n\nnamespace pelnara::engine::jscode::composed {\n";
    for (int i = 4; i < argc; ++i) {
      std::string name = argv[i];
      std::set<fs::path> seen;
      std::string text;
      compose(root, name + ".jsx", seen, text);
      if (text.find(")" + kDelimiter + "\"") != std::string::npos)
        throw std::runtime_error(name + ": holds the header's string delimiter");
      std::size_t slots = count_slots(name, text);
      std::ofstream(jsx_out / (name + ".jsx"), std::ios::binary) << text;
      header += "inline constexpr std::string_view " + name + " = R\"" + kDelimiter + "(" + text + ")" + kDelimiter +
                "\";\ninline constexpr std::size_t " + name + "_slots = " + std::to_string(slots) + ";\n";
    }
    header += "}  // namespace pelnara::engine::jscode::composed\n";
    fs::path header_path = argv[2];
    fs::create_directories(header_path.parent_path());
    std::ofstream(header_path, std::ios::binary) << header;
  } catch (const std::exception& e) {
    std::cerr << "compose_scripts: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
