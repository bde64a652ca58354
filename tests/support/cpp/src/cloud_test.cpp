/*
 * Before each test, resets the cloud, has the fake issue an access and refresh pair, and hands
 * both to the session with the fake's public key.
 */
#include "pelnara/testing/cloud_test.hpp"

namespace pelnara::testing {

void CloudTest::SetUp() {
  reset_cloud();
  auto tokens = fake->issue(42);
  access = tokens.at("access").get<std::string>();
  refresh = tokens.at("refresh").get<std::string>();
  session.set_public_key(fake->public_key());
  session.set_access(access);
  session.set_refresh_token(refresh);
}

std::vector<std::string> CloudTest::paths() {
  std::vector<std::string> out;
  for (const auto& entry : fake->log()) out.push_back(entry.at("path").get<std::string>());
  return out;
}

}  // namespace pelnara::testing
