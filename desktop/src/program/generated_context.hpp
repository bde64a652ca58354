// The program's own context: configuration, capability and the asset
// registry packed into the program at build time.
#pragma once
#include <string>
#include <string_view>

#include "pelnara/shell/context.hpp"

namespace pelnara::program {

// The configured policy with the storage host in effect added to media-src
// when it is a plain-http (loopback) host, so that a stand-in storage's
// songs play; an https host is already allowed.
std::string with_storage_media(std::string_view csp);

// The policy carries the storage host in effect when it is built.
shell::Result<shell::Context> generated_context();

}  // namespace pelnara::program
