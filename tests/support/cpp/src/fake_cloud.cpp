/*
 * Runs the fake cloud as a child Node process and talks to it over HTTP with curl. The constructor
 * starts the script and blocks until it prints its port as JSON. Control calls then exchange JSON,
 * stored objects come back as raw bytes, and the destructor ends the process.
 */
#include "pelnara/testing/fake_cloud.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include <curl/curl.h>

#include "pelnara/base/crypto.hpp"
#include "pelnara/base/machine_key.hpp"

extern char** environ;

namespace pelnara::testing {

namespace {

// curl may deliver a reply in several pieces, so each is appended; returning any other count would
// make curl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Sends a GET without a body and a POST with one; a failed transfer or a status other than 200
// throws.
nlohmann::json control_call(const std::string& url, const std::optional<std::string>& body) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) throw std::runtime_error("curl_easy_init failed");
  std::string reply;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  if (body) {
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // curl keeps this pointer without copying the text, so the body must stay alive until the
    // transfer ends.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
  }
  CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) throw std::runtime_error(std::string("control call failed: ") + curl_easy_strerror(code));
  if (status != 200) throw std::runtime_error("control call " + url + " answered " + reply);
  return nlohmann::json::parse(reply);
}

}  // namespace

FakeCloud::FakeCloud() {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  const std::string key = base::hex_lower(base::derive_key());
  std::string node = PELNARA_NODE, script = PELNARA_FAKE_CLOUD, flag = "--machine-key";
  char* argv[] = {node.data(), script.data(), flag.data(), const_cast<char*>(key.c_str()), nullptr};
  int rc = posix_spawn(&pid_, node.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or the read below would never see end of file when the
  // child exits without printing.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start node");
  }
  FILE* stream = fdopen(out[0], "r");
  char line[256] = {0};
  const bool got = stream != nullptr && std::fgets(line, sizeof line, stream) != nullptr;
  if (stream != nullptr) std::fclose(stream);
  if (!got) throw std::runtime_error("the fake cloud printed no port");
  port_ = nlohmann::json::parse(line).at("port").get<int>();
}

FakeCloud::~FakeCloud() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Waiting after the signal reaps the child, so no zombie is left and the process is gone when
    // the destructor returns.
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

nlohmann::json FakeCloud::get(const std::string& name) {
  return control_call(base_url() + "/__control/" + name, std::nullopt);
}

nlohmann::json FakeCloud::post(const std::string& name, const nlohmann::json& body) {
  return control_call(base_url() + "/__control/" + name, body.dump());
}

std::string FakeCloud::object(const std::string& key) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) throw std::runtime_error("curl_easy_init failed");
  std::string url = base_url() + "/storage";
  // Escapes each segment but keeps the slashes: "a/b c" becomes "/storage/a/b%20c". The bound
  // includes key.size(), so "a/" still yields its empty last segment and keeps the trailing slash.
  for (std::size_t start = 0; start <= key.size();) {
    const std::size_t slash = std::min(key.find('/', start), key.size());
    const std::string segment = key.substr(start, slash - start);
    char* escaped = curl_easy_escape(curl, segment.data(), static_cast<int>(segment.size()));
    url += "/" + std::string(escaped);
    curl_free(escaped);
    start = slash + 1;
  }
  std::string bytes;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &bytes);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // The status is checked too, so an error reply's body is never returned as the object's bytes.
  if (code != CURLE_OK || status != 200) throw std::runtime_error("no stored object " + key);
  return bytes;
}

}  // namespace pelnara::testing
