// The upload job's two HTTP calls over base's client: the presign request to the
// cloud and the PUT of a photo to object storage. Only https, or plain http
// to a loopback host, is used; TLS verification stays on and redirects are
// not followed, so no call ever changes scheme or host. Error texts never
// carry the URL (a presigned URL's query is its signature).
#pragma once
#include <chrono>
#include <optional>
#include <string>

#include "pelnara/base/result.hpp"

namespace pelnara::engine::upload {

struct HttpReply {
  long status = 0;
  std::string body;
};

// Whether `url` may be called: https, or http to a loopback host. The text
// of the refusal otherwise.
Result<void> check_url(const std::string& url);

// POST of a JSON body; `authorization` is sent as the Authorization header
// when present.
Result<HttpReply> post_json(const std::string& url, const std::string& body,
                            const std::optional<std::string>& authorization, std::chrono::seconds timeout);

// PUT of JPEG bytes (Content-Type image/jpeg), never with credentials.
Result<HttpReply> put_jpeg(const std::string& url, const std::string& bytes, std::chrono::seconds timeout);

}  // namespace pelnara::engine::upload
