#include "pelnara_server/cloud_client.hpp"

#include <memory>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "pelnara/base/base64.hpp"
#include "pelnara/base/crypto.hpp"
#include "pelnara/base/http_client.hpp"
#include "pelnara/base/machine_key.hpp"
#include "pelnara/base/result.hpp"
#include "pelnara/base/text.hpp"
#include "pelnara_server/cloud_host.hpp"
#include "security/security.hpp"

namespace pelnara::cloud {

using nlohmann::json;

namespace {

// Replies are small JSON documents; anything this large is not one of them.
constexpr std::size_t kMaxReplyBytes = 64u << 20;

std::string openssl_error(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

Result<std::unique_ptr<EVP_PKEY, PkeyFree>> load_public_key(const std::string& pem) {
  ERR_clear_error();
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return fail(openssl_error("cannot read the key text"));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return fail(openssl_error("no public key in the PEM text"));
  return key;
}

// RSA-OAEP with SHA-256 and MGF1-SHA-256 set explicitly, empty label.
Result<base::Bytes> rsa_oaep_sha256_wrap(EVP_PKEY* key, base::ByteView message) {
  ERR_clear_error();
  if (EVP_PKEY_is_a(key, "RSA") != 1) return fail("the public key is not an RSA key");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx) return fail(openssl_error("cannot create the key context"));
  if (EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1)
    return fail(openssl_error("cannot set up RSA-OAEP"));
  std::size_t size = 0;
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &size, message.data(), message.size()) != 1)
    return fail(openssl_error("RSA-OAEP failed"));
  base::Bytes out(size);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &size, message.data(), message.size()) != 1)
    return fail(openssl_error("RSA-OAEP failed"));
  out.resize(size);
  return out;
}

// A header value from outside must not end the header and start another.
bool header_value_is_safe(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Transport failures carry the words the boot and the splash page sort by
// ("error sending request", "connect", "dns", "timeout", "network
// unreachable"), followed by libcurl's own detail.
std::string transport_error_text(const base::http::Response& response) {
  using base::http::Failure;
  std::string kind;
  switch (response.failure) {
    case Failure::timeout: kind = "operation timeout"; break;
    case Failure::resolve: kind = "dns error: failed to look up the host name"; break;
    case Failure::connect: kind = "connect error"; break;
    case Failure::network_unreachable: kind = "connect error: network unreachable"; break;
    case Failure::tls: kind = "TLS error while trying to connect"; break;
    case Failure::send: kind = "connection lost while sending"; break;
    case Failure::receive: kind = "connection lost while waiting for the reply"; break;
    default: kind = response.code_text; break;
  }
  return "error sending request: " + kind + " (" + response.detail + ")";
}

struct Request {
  std::string url;
  bool post = false;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::optional<std::string> body;                           // JSON body (body transport)
};

struct Reply {
  long status = 0;
  std::string body;
};

Result<Reply> exchange(const Request& request, bool protected_mode, std::chrono::milliseconds timeout) {
  base::http::Request call;
  call.url = request.url;
  call.method = request.post ? "POST" : "GET";
  for (const auto& [name, value] : request.headers) call.headers.push_back(name + ": " + value);
  // No "Expect: 100-continue" pause, and no form content type on a POST
  // that carries nothing.
  call.headers.emplace_back("Expect:");
  if (!request.body && request.post) call.headers.emplace_back("Content-Type:");
  if (request.body) call.body = *request.body;
  call.timeout = timeout;

  bool stopped_on_401 = false;
  bool too_large = false;
  Reply reply;
  call.on_body = [&](const base::http::Response& answer, std::string_view piece) {
    if (protected_mode && answer.status == 401) {
      stopped_on_401 = true;
      return false;  // the body of a 401 is not read
    }
    if (reply.body.size() + piece.size() > kMaxReplyBytes) {
      too_large = true;
      return false;
    }
    reply.body.append(piece);
    return true;
  };

  const auto response = base::http::exchange(call);
  if (response.failure == base::http::Failure::no_handle)
    return fail("error building the HTTPS client: curl_easy_init failed");
  if (response.failure == base::http::Failure::no_memory) return fail("error building the request: out of memory");
  reply.status = response.status;
  if (stopped_on_401) {
    reply.body.clear();
    return reply;
  }
  if (too_large) return fail("error decoding response body: the reply is larger than 64 MiB");
  if (response.failure != base::http::Failure::none) return fail(transport_error_text(response));
  return reply;
}

std::uint64_t unix_seconds() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

Result<std::string> protected_payload(const std::string& public_key_pem, const std::string& plain_text) {
  base::Bytes content_key;
  base::Bytes iv;
  base::Bytes sealed;
  try {
    content_key = base::random_bytes(32);
    iv = base::random_bytes(base::kGcmNonceSize);
    sealed = base::aes256gcm_seal(content_key, iv, base::as_bytes(plain_text));
  } catch (const std::exception& e) {
    return fail(std::string("AES Encrypt Error: ") + e.what());
  }
  auto key = load_public_key(public_key_pem);
  if (!key) return fail("RSA Key Load Error: " + key.error());
  auto wrapped = rsa_oaep_sha256_wrap(key->get(), content_key);
  OPENSSL_cleanse(content_key.data(), content_key.size());
  if (!wrapped) return fail("RSA Encrypt Error: " + wrapped.error());
  return base::base64_encode(*wrapped) + "." + base::base64_encode(iv) + "." + base::base64_encode(sealed);
}

Result<json> open_protected_reply(const json& reply, const std::string& request_nonce) {
  const json* payload = nullptr;
  const json* signature = nullptr;
  if (reply.is_object()) {
    if (auto it = reply.find("payload"); it != reply.end()) payload = &*it;
    if (auto it = reply.find("signature"); it != reply.end()) signature = &*it;
  }
  if (payload == nullptr || signature == nullptr || !payload->is_string() || !signature->is_string())
    return fail("Server Error: " + base::to_compact_json(reply));
  const auto& payload_text = payload->get_ref<const std::string&>();
  const auto expected = base::hmac_sha256_hex(base::derive_key(), base::as_bytes(payload_text));
  if (!base::constant_time_equal(expected, signature->get_ref<const std::string&>()))
    return fail("Security Violation: Signature Mismatch");

  auto plain = security::decrypt_local_with_key(payload_text, base::derive_key());
  if (!plain) return fail(plain.error());
  json value;
  try {
    value = json::parse(*plain);
  } catch (const json::exception& e) {
    return fail(std::string("error decoding the reply's plain text: ") + e.what());
  }
  if (!value.is_object()) return fail("Security Violation: Replay Detected (Nonce Mismatch)");
  auto echo = value.find("nonce_echo");
  if (echo == value.end() || !echo->is_string() || echo->get_ref<const std::string&>() != request_nonce)
    return fail("Security Violation: Replay Detected (Nonce Mismatch)");
  value.erase("nonce_echo");
  return value;
}

}  // namespace

Result<json> cloud_request(const CloudSession& session, const std::optional<json>& body, std::string_view path,
                           std::string_view method, const CloudRequestOptions& options) {
  auto host = cloud_host();
  if (!host) return fail(host.error());
  // A NUL or line break in the path would cut or split the request line.
  if (!header_value_is_safe(path)) return fail("Refused cloud path: it contains CR, LF or NUL");
  const std::string url = *host + "/v2/app/" + std::string(path);
  const std::uint64_t ts = unix_seconds();
  const std::string nonce = "req_" + std::to_string(ts);
  const bool key_fetch = path.find("get-my-key") != std::string_view::npos;

  std::optional<std::string> public_key;
  if (!key_fetch) {
    public_key = session.server_public_key();
    if (!public_key) return fail(kPublicKeyMissing);
  }

  json object = json::object();
  if (body && !body->is_null()) {
    if (!body->is_object()) return fail("Request body must be a JSON object");
    object = *body;
  }
  bool use_body = false;
  if (!key_fetch && object.contains("_use_body")) {
    use_body = true;
    object.erase("_use_body");
  }
  object["nonce"] = nonce;
  object["ts"] = ts;
  const std::string plain_text = base::to_compact_json(object);

  std::string payload;
  std::string signature;
  if (key_fetch) {
    payload = plain_text;
    signature = "PLAIN";
  } else {
    auto sealed = protected_payload(*public_key, plain_text);
    if (!sealed) return fail(sealed.error());
    payload = std::move(*sealed);
    signature = base::hmac_sha256_hex(base::derive_key(), base::as_bytes(payload));
  }

  Request request;
  request.url = url;
  request.post = method == "POST";
  const std::optional<std::string> access_token = session.access_token();
  if (path.find("token/refresh") != std::string_view::npos)
    request.headers.emplace_back("X-User-Id", user_id_from_token(access_token.value_or("")));
  request.headers.emplace_back("X-App-Signature", signature);
  if (use_body) {
    request.body = base::to_compact_json(json{{"payload", payload}});
    request.headers.emplace_back("Content-Type", "application/json");
  } else {
    request.headers.emplace_back("X-Encrypted-Payload", payload);
  }
  if (access_token) request.headers.emplace_back("Authorization", "Bearer " + *access_token);
  for (const auto& [name, value] : request.headers)
    if (!header_value_is_safe(value)) return fail("Refused header " + name + ": its value contains CR, LF or NUL");

  auto reply = exchange(request, !key_fetch, options.timeout);
  if (!reply) return fail(reply.error());
  if (!key_fetch && reply->status == 401) return fail(kLoginRequired);

  json value;
  try {
    value = json::parse(reply->body);
  } catch (const json::exception& e) {
    return fail(std::string("error decoding response body: ") + e.what());
  }
  if (key_fetch) return value;
  return open_protected_reply(value, nonce);
}

namespace {

int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// URL-safe alphabet without padding; unused bits of the last symbol must be 0.
std::optional<std::string> base64url_decode_unpadded(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v = base64url_value(c);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  if ((bits & ((1u << count) - 1)) != 0) return std::nullopt;
  return out;
}

std::optional<std::string> unsigned_claim(const json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || !it->is_number_unsigned()) return std::nullopt;
  return std::to_string(it->get<std::uint64_t>());
}

}  // namespace

std::string user_id_from_token(std::string_view token) {
  const std::string anonymous = "anonymous";
  auto first_dot = token.find('.');
  if (first_dot == std::string_view::npos) return anonymous;
  std::string_view rest = token.substr(first_dot + 1);
  std::string_view claims_part = rest.substr(0, rest.find('.'));
  auto decoded = base64url_decode_unpadded(claims_part);
  if (!decoded) return anonymous;
  json claims = json::parse(*decoded, nullptr, /*allow_exceptions=*/false);
  if (claims.is_discarded() || !claims.is_object()) return anonymous;
  if (auto id = unsigned_claim(claims, "user_id")) return *id;
  if (auto id = unsigned_claim(claims, "sub")) return *id;
  return anonymous;
}

}  // namespace pelnara::cloud
