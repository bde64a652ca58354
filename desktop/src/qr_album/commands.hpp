// The QR album commands: create_qr_album and the screen's cloud lookups.
#pragma once
#include "dispatcher/dispatcher.hpp"

namespace pelnara::qr_album {

void register_commands(dispatcher::Registry& registry);

}  // namespace pelnara::qr_album
