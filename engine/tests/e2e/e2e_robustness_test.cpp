// Thousands of malformed requests: every one is answered with a 4xx (200 for
// the unguarded documentation routes), never a 500 or a dropped connection,
// and the Engine keeps serving.
#include <random>

#include "e2e_fixture.hpp"

using namespace pelnara::engine::testing;
using namespace pelnara::testing;
using namespace std::chrono_literals;

namespace {

class Robustness : public EngineTest {
 protected:
  std::mt19937 rng_{20240501};

  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  std::string text(std::size_t max, const std::string& alphabet) {
    std::string s(1 + pick(max), ' ');
    for (auto& c : s) c = alphabet[pick(alphabet.size())];
    return s;
  }
  std::string bytes(std::size_t max) {
    std::string s(pick(max + 1), '\0');
    for (auto& c : s) c = static_cast<char>(pick(256));
    return s;
  }
};

TEST_F(Robustness, MalformedRequestsGetClientErrorsAndServingGoesOn) {
  const std::vector<std::string> paths = {"/get-projects", "/create-project", "/update-project", "/delete-project",
                                          "/replace-image", "/DefaultFill",   "/create-project/", "/%zz",
                                          "/a/b/c",         "/docs",          "/openapi.json",   "/redoc"};
  const std::vector<std::string> methods = {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"};
  const std::string token = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-";
  const std::string printable = token + " !#$%&'()*+,./:;<=>?@[]^_`{|}~\"";
  const auto deadline = std::chrono::steady_clock::now() + 120s;

  // Correct signatures below carry nonces under this one, so none of the
  // random requests is a valid one.
  ASSERT_EQ(signed_call("GET", "get-projects", "", std::to_string(1u << 31)).status, 200);
  int answered = 0;
  for (int i = 0; i < 3000; ++i) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "took too long at request " << i;
    const std::string path = paths[pick(paths.size())];
    const std::string method = methods[pick(methods.size())];
    const int kind = static_cast<int>(pick(4));

    std::string head = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (std::size_t h = pick(6); h > 0; --h) head += "X-" + text(20, token) + ": " + text(60, printable) + "\r\n";
    std::string nonce = kind == 2 ? text(400, "0123456789") : std::to_string(pick(1u << 30));
    if (pick(2)) head += "X-Bridge-Nonce: " + nonce + "\r\n";
    if (pick(2)) head += "X-Bridge-Signature: " + (pick(2) ? sign(path.substr(1), nonce) : text(70, printable)) + "\r\n";
    if (pick(3) == 0) head += "Content-Type: " + std::string(pick(2) ? "application/json" : "text/plain") + "\r\n";

    std::string body;
    bool close_side = false;
    if (kind == 0) {
      body = bytes(300);  // invalid or random bodies
    } else if (kind == 1) {
      std::string json = R"({"id":1,"name":"n","date":"d","type":"t","status":"s","limit":1})";
      body = json.substr(0, pick(json.size()));  // truncated JSON, complete message
    }
    std::string wire;
    if (kind == 3) {
      // Truncated body: more is announced than sent, then the client closes its side.
      body = bytes(200);
      wire = head + "Content-Length: " + std::to_string(body.size() + 1 + pick(1000)) + "\r\n\r\n" + body;
      close_side = true;
    } else {
      wire = head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      close_side = pick(2) == 0;
    }

    auto reply = raw_exchange(engine_->port(), wire, close_side, 10s);
    const bool docs = path == "/docs" || path == "/openapi.json" || path == "/redoc";
    const bool slash = path.size() > 1 && path.back() == '/';
    SCOPED_TRACE("request " + std::to_string(i) + ": " + method + " " + path + " kind " + std::to_string(kind));
    ASSERT_NE(reply.status, 0) << "dropped connection: " << ::testing::PrintToString(wire);
    ASSERT_NE(reply.status, 500) << reply.body;
    const bool client_error = reply.status >= 400 && reply.status < 500;
    if (docs && method == "GET") {
      EXPECT_EQ(reply.status, 200);  // a GET body is not read
    } else {
      // A trailing "/" redirects unless the body was cut short (400).
      EXPECT_TRUE(client_error || (slash && reply.status == 307)) << reply.status << " " << reply.body;
    }
    ++answered;
  }
  EXPECT_EQ(answered, 3000);
  EXPECT_EQ(signed_call("GET", "get-projects").body, "[]");
  EXPECT_EQ(engine_->error_output().find("ERROR"), std::string::npos) << engine_->error_output();
}

}  // namespace
