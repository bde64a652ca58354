// Build step: composes every script template from its source and the shared
// routines it includes, checks its slots, and writes the Template enum (one
// header), the table of composed texts by template (a second header, which
// includes the first as "pelnara/engine/jscode_templates.hpp") and each
// composed template as a .jsx file.
//
//   compose_scripts <script folder> <enum header> <table header> <jsx out folder>
//
// Every .jsx file directly in the script folder is a template, named by its
// file name; files in subfolders are only included. A line
// `//@include "routines/name.jsx"` is replaced by that file (each file once
// per template, includes nested). The only percent signs allowed are the
// slots `%s`. An output whose content is unchanged is not rewritten, so
// editing a script does not rebuild every user of the enum.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pelnara/base/file_io.hpp"

namespace fs = std::filesystem;

namespace {

const std::string kDelimiter = "PELNARA_SCRIPT";

struct ComposedTemplate {
  std::string name;
  std::string text;
  std::size_t slots = 0;
};

std::string read(const fs::path& path) {
  auto text = pelnara::base::read_file(path);
  if (!text) throw std::runtime_error("cannot read " + path.string() + ": " + text.error());
  return std::move(*text);
}

void write_if_changed(const fs::path& path, const std::string& text) {
  std::error_code ignored;
  if (fs::exists(path, ignored) && read(path) == text) return;
  fs::create_directories(path.parent_path());
  auto written = pelnara::base::write_file_atomic(path, text);
  if (!written) throw std::runtime_error("cannot write " + path.string() + ": " + written.error());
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

// The template's name becomes an enumerator and a C++ name.
void check_name(const std::string& name) {
  auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  if (name.empty() || (name[0] >= '0' && name[0] <= '9') || !std::all_of(name.begin(), name.end(), word))
    throw std::runtime_error(name + ".jsx: a template's file name must be letters, digits and _ (not first a digit)");
}

// The top-level .jsx files, in name order so the enum is the same on every machine.
std::vector<std::string> template_names(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".jsx") continue;
    names.push_back(entry.path().stem().string());
    check_name(names.back());
  }
  if (names.empty()) throw std::runtime_error("no template in " + root.string());
  std::sort(names.begin(), names.end());
  return names;
}

ComposedTemplate compose_template(const fs::path& root, const std::string& name) {
  ComposedTemplate out{name, {}, 0};
  std::set<fs::path> seen;
  compose(root, name + ".jsx", seen, out.text);
  if (out.text.find(")" + kDelimiter + "\"") != std::string::npos)
    throw std::runtime_error(name + ": holds the header's string delimiter");
  out.slots = count_slots(name, out.text);
  return out;
}

std::string enum_header(const std::vector<ComposedTemplate>& templates) {
  std::string header =
      "// Generated at build time by compose_scripts from the script folder; do not edit.\n#pragma once\n\n"
      "namespace pelnara::engine::jscode {\n\n// One per top-level script of the folder.\nenum class Template {";
  for (std::size_t i = 0; i < templates.size(); ++i) header += (i ? ", " : " ") + templates[i].name;
  header += " };\n\n}  // namespace pelnara::engine::jscode\n";
  return header;
}

std::string composed_header(const std::vector<ComposedTemplate>& templates) {
  std::string header =
      "// Generated at build time by compose_scripts; do not edit.\n#pragma once\n#include <cstddef>\n"
      "#include <string_view>\n\n#include \"pelnara/engine/jscode_templates.hpp\"\n\n"
      "namespace pelnara::engine::jscode::composed {\n\n"
      "struct Entry {\n  Template which;\n  std::string_view name;\n  std::string_view text;\n"
      "  std::size_t slots;\n};\n\n"
      "// In the order of the enum, so a template's entry is at its value.\n"
      "inline constexpr Entry templates[] = {\n";
  for (const auto& t : templates)
    header += "    {Template::" + t.name + ", \"" + t.name + "\", R\"" + kDelimiter + "(" + t.text + ")" + kDelimiter +
              "\", " + std::to_string(t.slots) + "},\n";
  header += "};\n\n}  // namespace pelnara::engine::jscode::composed\n";
  return header;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: compose_scripts <script folder> <enum header> <table header> <jsx out folder>\n";
    return 2;
  }
  try {
    fs::path root = argv[1];
    fs::path jsx_out = argv[4];
    std::vector<ComposedTemplate> templates;
    for (const auto& name : template_names(root)) templates.push_back(compose_template(root, name));
    for (const auto& t : templates) write_if_changed(jsx_out / (t.name + ".jsx"), t.text);
    write_if_changed(argv[2], enum_header(templates));
    write_if_changed(argv[3], composed_header(templates));
  } catch (const std::exception& e) {
    std::cerr << "compose_scripts: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
