#include "pelnara/engine/automation.hpp"

#include <atomic>
#include <cstring>
#include <fstream>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pelnara/testing/eventually.hpp"
#include "test_peer.hpp"

namespace fs = std::filesystem;
using namespace pelnara::engine::automation;

namespace {

// The newline is part of the answer: without it the client takes the answer as cut off.
std::string answer_ok(const nlohmann::json& value) { return nlohmann::json{{"ok", value}}.dump() + "\n"; }

}  // namespace

TEST(AutomationRegistry, FolderComesFromTheEnvironment) {
  pelnara::testing::ScopedEnv env("PELNARA_AUTOMATION_DIR", "/x/registry");
  EXPECT_EQ(registry_folder(), fs::path("/x/registry"));
  env.set("PELNARA_AUTOMATION_DIR", "");
  env.set("XDG_RUNTIME_DIR", "/run/user/77");
  EXPECT_EQ(registry_folder(), fs::path("/run/user/77/pelnara-automation"));
  env.unset("XDG_RUNTIME_DIR");
  EXPECT_EQ(registry_folder().filename(), "pelnara-automation-" + std::to_string(::geteuid()));
}

TEST(AutomationRegistry, InitialiseCreatesAPrivateFolder) {
  RegistryFolder base;
  fs::path folder = base.path() / "runtime" / "pelnara-automation";
  pelnara::testing::ScopedEnv env("PELNARA_AUTOMATION_DIR", folder.string());
  ASSERT_TRUE(initialise());
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(initialise()) << "a second initialisation goes on";
}

TEST(AutomationRegistry, ListsOnlySocketsInOrder) {
  RegistryFolder registry;
  // Registered in the reverse of the expected order, so the listing cannot pass by following
  // creation order.
  Peer b(registry.path() / "Photoshop.Application.180", [](auto&) { return std::string(); });
  Peer a(registry.path() / "Photoshop.Application", [](auto&) { return std::string(); });
  std::ofstream(registry.path() / "Photoshop.Application.plain-file") << "x";
  fs::create_directory(registry.path() / "Photoshop.Application.dir");
  EXPECT_EQ(registered_class_names(), (std::vector<std::string>{"Photoshop.Application", "Photoshop.Application.180"}));
}

TEST(AutomationObject, NoSocketMeansNotRunning) {
  RegistryFolder registry;
  EXPECT_FALSE(attach_active_object("Photoshop.Application"));
  // A name that would step out of the registry folder gives no object either.
  EXPECT_FALSE(attach_active_object("../etc"));
  // A socket left behind by a peer that ended.
  { Peer gone(registry.path() / "Photoshop.Application", [](auto&) { return std::string(); }); }
  // Peer removes its socket file when it ends, so the leftover is made by hand: bind creates the
  // file, and closing the descriptor leaves it there with nobody listening.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, (registry.path() / "Photoshop.Application").c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
  auto attached = attach_active_object("Photoshop.Application");
  ASSERT_FALSE(attached);
  EXPECT_NE(attached.error().find("not running"), std::string::npos);
}

TEST(AutomationObject, ReadsPropertiesAndCallsMethods) {
  RegistryFolder registry;
  Peer peer(registry.path() / "Photoshop.Application", [](const std::string& line) {
    // The connection made by attaching closes without sending, which the handler sees as an empty
    // line.
    if (line.empty()) return std::string();
    auto request = nlohmann::json::parse(line);
    if (request.contains("get")) return answer_ok("C:\\PS\\Photoshop.exe");
    return answer_ok("ran " + std::to_string(request["arg"].get<std::string>().size()));
  });
  auto object = attach_active_object("Photoshop.Application");
  ASSERT_TRUE(object) << object.error();
  // The peer is a thread of this test, so its process id is our own.
  EXPECT_EQ((*object)->peer_pid(), ::getpid());
  auto name = (*object)->get("FullName");
  ASSERT_TRUE(name) << name.error();
  EXPECT_EQ(*name, "C:\\PS\\Photoshop.exe");
  // Holds quotes, a backslash, a real line break and U+2028. The peer reads up to the first
  // newline, so an unescaped break would cut the request short. In UTF-8 the script is 14 + 1 + 3
  // = 18 bytes, and the answer is "ran 18".
  std::string script = "alert(\"a\\nb\");\n\u2028";
  auto result = (*object)->call("DoJavaScript", script);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "ran " + std::to_string(script.size()));
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 3u);  // the attach connection sends nothing
  EXPECT_EQ(requests[0], "");
  EXPECT_EQ(nlohmann::json::parse(requests[1]), (nlohmann::json{{"get", "FullName"}}));
  EXPECT_EQ(nlohmann::json::parse(requests[2]), (nlohmann::json{{"call", "DoJavaScript"}, {"arg", script}}));
}

TEST(AutomationObject, PeerErrorsAndBrokenAnswersAreErrors) {
  RegistryFolder registry;
  std::string huge(2000, 'x');
  std::string deep = std::string(100, '[') + std::string(100, ']');
  struct Case {
    std::string answer;
    std::string error_part;
  } cases[] = {
      {"{\"error\":\"General Photoshop error occurred.\"}\n", "General Photoshop error occurred."},
      {"not json\n", "not JSON"},
      {"[1]\n", "not {\"ok\""},
      {"{\"ok\":1,\"error\":\"x\"}\n", "not {\"ok\""},
      {"{\"error\":5}\n", "not {\"ok\""},
      {"{\"ok\":\"\xff\"}\n", "not JSON"},
      {"{\"ok\":\"half a line", "closed the connection"},
      {"{\"ok\":\"" + huge + "\"}\n", "longer than 1000 bytes"},
      {"{\"ok\":" + deep + "}\n", "nested too deeply"},
  };
  for (const auto& c : cases) {
    // Each row gets a new peer on the same path; the one before has removed its socket by then.
    Peer peer(registry.path() / "Photoshop.Application", [&](const std::string& line) {
      return line.empty() ? std::string() : c.answer;
    });
    Limits limits;
    // Below the 2000 characters of the huge answer but well above the roughly 200 of the nested
    // one, so that one is refused for its depth and not for its length.
    limits.max_answer_bytes = 1000;
    auto object = attach_active_object("Photoshop.Application", limits);
    ASSERT_TRUE(object);
    auto result = (*object)->call("DoJavaScript", "1");
    ASSERT_FALSE(result) << c.answer;
    EXPECT_NE(result.error().find(c.error_part), std::string::npos) << result.error();
  }
}

TEST(AutomationObject, APropertyReadGivesUpWhenThePeerHangs) {
  RegistryFolder registry;
  std::atomic<bool> release{false};
  Peer peer(registry.path() / "Photoshop.Application", [&](const std::string& line) {
    pelnara::testing::eventually([&] { return line.empty() || release.load(); }, std::chrono::seconds(10),
                                 std::chrono::milliseconds(5));
    return std::string();
  });
  Limits limits;
  limits.property_timeout = std::chrono::milliseconds(100);
  auto object = attach_active_object("Photoshop.Application", limits);
  ASSERT_TRUE(object);
  auto name = (*object)->get("FullName");
  release = true;
  ASSERT_FALSE(name);
  EXPECT_NE(name.error().find("in time"), std::string::npos);
}

TEST(AutomationObject, AnObjectOfAReplacedPeerIsStale) {
  RegistryFolder registry;
  auto path = registry.path() / "Photoshop.Application";
  auto handler = [](const std::string& line) { return line.empty() ? std::string() : answer_ok("PS"); };
  std::shared_ptr<const Object> old;
  {
    Peer first(path, handler);
    auto attached = attach_active_object("Photoshop.Application");
    ASSERT_TRUE(attached);
    old = *attached;
    EXPECT_TRUE(old->get("FullName"));
  }
  // Same path, same handler and same process as before, so neither the name nor the process id
  // tells the two peers apart. The old object must still refuse to talk to the new one.
  Peer second(path, handler);
  auto stale = old->get("FullName");
  ASSERT_FALSE(stale);
  EXPECT_NE(stale.error().find("no longer running"), std::string::npos);
  auto fresh = attach_active_object("Photoshop.Application");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE((*fresh)->get("FullName"));
}
