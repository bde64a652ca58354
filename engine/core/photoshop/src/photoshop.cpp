/*
 * Finds a running Photoshop through the registered class names and keeps the attached object in
 * one process-wide cache. The check reads FullName from the cached object; if that fails or
 * nothing is cached, the names are tried in registry order and the first object that answers is
 * stored. When none answers, the check returns PhotoshopError.
 */
#include "pelnara/engine/photoshop.hpp"

#include <algorithm>

namespace pelnara::engine::photoshop {

namespace {
constexpr std::string_view kClassPrefix = "Photoshop.Application";
}

nlohmann::ordered_json photoshop_error_body() {
  nlohmann::ordered_json body;
  body["status"] = "false";
  body["msg"] = kNotRespondingMessage;
  return body;
}

std::vector<std::string> GetPhotoshopProgramId() {
  std::vector<std::string> names;
  for (auto& name : automation::registered_class_names())
    if (name.compare(0, kClassPrefix.size(), kClassPrefix) == 0) names.push_back(std::move(name));
  return names;
}

Application get_photoshop_app() {
  (void)automation::initialise();  // as with COM, a failed initialisation is not fatal
  for (const auto& name : GetPhotoshopProgramId()) {
    // "Photoshop.Application.190" has two dots and is tried; "Photoshop.Application.190.1" has
    // three and is skipped.
    if (std::count(name.begin(), name.end(), '.') > 2) continue;
    if (auto object = automation::attach_active_object(name)) return *object;
  }
  return nullptr;
}

Application Attachment::current() const {
  std::lock_guard lock(mutex_);
  return object_;
}

void Attachment::clear() {
  std::lock_guard lock(mutex_);
  object_.reset();
}

tl::expected<void, PhotoshopError> Attachment::verify() {
  // Works on a copied shared_ptr, so the object stays alive during the FullName read even if
  // another request clears the cache.
  Application object = current();
  if (object && !object->get("FullName")) {
    std::lock_guard lock(mutex_);
    // Another request may have attached a fresh object meanwhile; keep that one.
    if (object_ == object) object_.reset();
    object.reset();
  }
  if (!object) {
    object = get_photoshop_app();
    if (!object) return tl::unexpected(PhotoshopError());
    std::lock_guard lock(mutex_);
    object_ = object;
  }
  return {};
}

Attachment& attachment() {
  static Attachment instance;
  return instance;
}

tl::expected<void, PhotoshopError> verify_photoshop() { return attachment().verify(); }

}  // namespace pelnara::engine::photoshop
