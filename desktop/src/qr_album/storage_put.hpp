// The object-storage upload of one prepared image: an HTTP PUT to its
// presigned URL.
#pragma once
#include <chrono>
#include <string>

#include "pelnara/base/result.hpp"

namespace pelnara::qr_album {

inline constexpr std::chrono::seconds kPutTimeout{60};

// PUTs the bytes with "Content-Type: image/jpeg" within the time-out (TLS
// verification on, no redirects). Only https URLs, or plain http to a
// loopback host, are sent to. Succeeds on a 2xx answer; the error text never
// holds the URL, whose query is a signature.
Result<void> put_to_storage(const std::string& url, const std::string& bytes,
                            std::chrono::milliseconds timeout = kPutTimeout);

}  // namespace pelnara::qr_album
