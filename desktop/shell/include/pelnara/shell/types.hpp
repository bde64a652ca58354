// Small value types shared by the shell's interface.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "pelnara/base/result.hpp"

namespace pelnara::shell {

using Json = nlohmann::json;
using pelnara::fail;
using pelnara::Result;

// Physical pixels (what the screen has); logical = physical / scale factor.
struct PhysicalPosition { int x = 0; int y = 0; };
struct PhysicalSize { int width = 0; int height = 0; };
struct LogicalPosition { double x = 0; double y = 0; };
struct LogicalSize { double width = 0; double height = 0; };

struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1.0;
};

// The URL forms the shell serves. Pages use relative URLs under the page
// origin; local files are reached through the asset origin.
inline constexpr const char* kPageScheme = "pelnara-app";
inline constexpr const char* kPageOrigin = "pelnara-app://localhost";
inline constexpr const char* kAssetScheme = "pelnara-asset";
inline constexpr const char* kAssetOrigin = "pelnara-asset://localhost";

// The name of the global page API object on every page of ours.
inline constexpr const char* kPageApiGlobal = "__PELNARA__";

}  // namespace pelnara::shell
