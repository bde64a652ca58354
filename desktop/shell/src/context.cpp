/*
 * Builds the application context from the registry tables: three raw entries are fetched, two of
 * them parsed as configuration and capability, the third kept as icon pixels. Parsing stops at the
 * first problem and returns it as an error text, so a Context exists only if all the parts were
 * accepted. Window entries are read field by field over the defaults of WindowOptions.
 */
#include "pelnara/shell/context.hpp"

#include <cstdio>

namespace pelnara::shell {

namespace {
template <class T>
Result<void> read(const Json& o, const char* key, T& into) {
  // A missing key leaves the default in place; a value of the wrong type becomes an error naming
  // the key.
  if (!o.contains(key)) return {};
  try {
    into = o.at(key).get<T>();
  } catch (const Json::exception& e) {
    return fail(std::string("window option ") + key + ": " + e.what());
  }
  return {};
}
}  // namespace

Result<WindowOptions> WindowOptions::from_json(const Json& o) {
  if (!o.is_object()) return fail("window entry must be an object");
  WindowOptions w;
  // The whole list is evaluated before the loop starts, so every field is read and the first error
  // in this order is reported.
  for (auto r : {read(o, "label", w.label), read(o, "url", w.url), read(o, "title", w.title),
                 read(o, "width", w.width), read(o, "height", w.height), read(o, "center", w.center),
                 read(o, "resizable", w.resizable), read(o, "maximizable", w.maximizable),
                 read(o, "minimizable", w.minimizable), read(o, "transparent", w.transparent),
                 read(o, "decorations", w.decorations), read(o, "shadow", w.shadow),
                 read(o, "alwaysOnTop", w.always_on_top), read(o, "visible", w.visible),
                 read(o, "enabled", w.enabled), read(o, "focus", w.focused)}) {
    if (!r) return fail(r.error());
  }
  // A position needs both numbers; with one missing or of another type, the entry is still
  // accepted and position stays unset.
  if (o.contains("x") && o.contains("y") && o["x"].is_number() && o["y"].is_number()) {
    w.position = LogicalPosition{o["x"].get<double>(), o["y"].get<double>()};
  }
  if (w.label.empty()) return fail("window entry without a label");
  return w;
}

Result<Config> Config::parse(std::string_view app_json) {
  Json doc = Json::parse(app_json, nullptr, false);
  if (!doc.is_object()) return fail("configuration is not a JSON object");
  Config c;
  try {
    c.product_name = doc.at("productName").get<std::string>();
    c.version = doc.at("version").get<std::string>();
    c.identifier = doc.at("identifier").get<std::string>();
    c.csp = doc.at("app").at("security").at("csp").get<std::string>();
    c.plugins = doc.value("plugins", Json::object());
    c.package = doc.value("package", Json::object());
  } catch (const Json::exception& e) {
    return fail(std::string("configuration: ") + e.what());
  }
  // sscanf must fill three numbers: "1.2" fills two and fails. Text after the third is ignored, so
  // "1.2.3-beta" gives 1, 2, 3.
  if (std::sscanf(c.version.c_str(), "%d.%d.%d", &c.semver.major, &c.semver.minor, &c.semver.patch) != 3) {
    return fail("configuration: version is not major.minor.patch: " + c.version);
  }
  // The lookup of csp above has already proved that "app" exists and is an object.
  for (const auto& entry : doc["app"].value("windows", Json::array())) {
    auto w = WindowOptions::from_json(entry);
    if (!w) return fail("configuration: " + w.error());
    c.windows.push_back(std::move(*w));
  }
  return c;
}

Result<Context> context_from_registry(const RegistryTables& tables) {
  auto assets = std::make_shared<const AssetRegistry>(tables);
  auto config_text = assets->raw("app_config");
  auto capability_text = assets->raw("capability");
  auto icon = assets->raw("default_icon");
  if (!config_text || !capability_text || !icon) return fail("the generated context is incomplete");
  auto config = Config::parse(*config_text);
  if (!config) return fail(config.error());
  // Four bytes for each of 32 * 32 pixels, 4096 in all; another size would be misread as pixels
  // later.
  if (icon->size() != 32 * 32 * 4) return fail("the default icon must be 32 x 32 RGBA");
  config->default_icon_rgba.assign(icon->begin(), icon->end());
  auto capability = Capability::parse(*capability_text);
  if (!capability) return fail(capability.error());
  return Context{std::move(*config), std::move(*capability), std::move(assets)};
}

}  // namespace pelnara::shell
