#include "pelnara_server/cloud_client.hpp"

#include <cerrno>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "pelnara/base/base64.hpp"
#include "pelnara/base/crypto.hpp"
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
struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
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

struct ReplySink {
  CURL* curl = nullptr;
  bool stop_on_401 = false;
  bool stopped_on_401 = false;
  bool too_large = false;
  std::string body;
};

std::size_t write_reply(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<ReplySink*>(user);
  const std::size_t n = size * count;
  if (sink->stop_on_401) {
    long status = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status == 401) {
      sink->stopped_on_401 = true;
      return 0;  // the body of a 401 is not read
    }
  }
  if (sink->body.size() + n > kMaxReplyBytes) {
    sink->too_large = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

// Transport failures carry the words the boot and the splash page sort by
// ("error sending request", "connect", "dns", "timeout", "network
// unreachable"), followed by libcurl's own detail.
std::string transport_error_text(CURLcode code, long os_errno, const char* detail_buffer) {
  std::string detail = detail_buffer[0] != '\0' ? detail_buffer : curl_easy_strerror(code);
  std::string kind;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      kind = "operation timeout";
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      kind = "dns error: failed to look up the host name";
      break;
    case CURLE_COULDNT_CONNECT:
      kind = os_errno == ENETUNREACH ? "connect error: network unreachable" : "connect error";
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      kind = "TLS error while trying to connect";
      break;
    case CURLE_SEND_ERROR:
      kind = "connection lost while sending";
      break;
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      kind = "connection lost while waiting for the reply";
      break;
    default:
      kind = curl_easy_strerror(code);
      break;
  }
  return "error sending request: " + kind + " (" + detail + ")";
}

std::once_flag curl_init_once;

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
  std::call_once(curl_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return fail("error building the HTTPS client: curl_easy_init failed");
  CURL* c = curl.get();

  curl_slist* raw_list = nullptr;
  auto append = [&raw_list](const std::string& line) {
    curl_slist* next = curl_slist_append(raw_list, line.c_str());
    if (next == nullptr) throw std::bad_alloc();
    raw_list = next;
  };
  std::unique_ptr<curl_slist, SlistFree> list;
  try {
    for (const auto& [name, value] : request.headers) append(name + ": " + value);
    // No "Expect: 100-continue" pause, and no form content type on a POST
    // that carries nothing.
    append("Expect:");
    if (!request.body && request.post) append("Content-Type:");
  } catch (const std::bad_alloc&) {
    curl_slist_free_all(raw_list);
    return fail("error building the request: out of memory");
  }
  list.reset(raw_list);

  char error_buffer[CURL_ERROR_SIZE] = {0};
  ReplySink sink;
  sink.curl = c;
  sink.stop_on_401 = protected_mode;
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_reply);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (request.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    if (!request.post) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "GET");
  } else if (request.post) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode code = curl_easy_perform(c);
  Reply reply;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  if (sink.stopped_on_401) return reply;
  if (sink.too_large) return fail("error decoding response body: the reply is larger than 64 MiB");
  if (code != CURLE_OK) {
    long os_errno = 0;
    curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
    return fail(transport_error_text(code, os_errno, error_buffer));
  }
  reply.body = std::move(sink.body);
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
