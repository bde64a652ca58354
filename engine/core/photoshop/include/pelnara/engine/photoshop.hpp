// Attaching to the running Photoshop and keeping the attached object.
#pragma once
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "pelnara/engine/automation.hpp"

namespace pelnara::engine::photoshop {

using Application = std::shared_ptr<const automation::Object>;

// Raised (or returned) when no running Photoshop can be attached.
class PhotoshopError : public std::runtime_error {
 public:
  PhotoshopError() : std::runtime_error("Photoshop not responding") {}
};

// What the pages show when no Photoshop answers.
inline constexpr const char* kNotRespondingMessage = "Photoshop not responding....\n Open/Restart Photoshop.";

// The reply body of every Photoshop endpoint on PhotoshopError, sent with
// HTTP 200: {"status":"false","msg":"Photoshop not responding....\n Open/Restart Photoshop."}
// ("false" is a text: the export window tests for exactly that).
nlohmann::ordered_json photoshop_error_body();

// Registered class names that begin with "Photoshop.Application", in
// registry order.
std::vector<std::string> GetPhotoshopProgramId();

// Attaches to the running Photoshop: the first class name of at most three
// dot-separated parts whose active object answers the attach. Empty when none
// does; never starts Photoshop.
Application get_photoshop_app();

// The cached Application object. The lock guards only the pointer: it is
// never held across an automation call, so a slow or hung Photoshop blocks
// only the requests that talk to it.
class Attachment {
 public:
  // The object as the checks left it; empty when none is attached.
  Application current() const;

  // Keeps the cached object valid: a stale one (its FullName read fails) is
  // dropped and Photoshop is attached afresh in the same call.
  tl::expected<void, PhotoshopError> verify();

  void clear();

 private:
  mutable std::mutex mutex_;
  Application object_;
};

// The process-wide cache used by the Photoshop router.
Attachment& attachment();

// The router's second request check: success, or PhotoshopError when no
// Photoshop can be reached.
tl::expected<void, PhotoshopError> verify_photoshop();

}  // namespace pelnara::engine::photoshop
