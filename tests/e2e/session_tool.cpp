// Test helper for the end-to-end tests: prints the machine-bound key (for the
// stand-in cloud) and the given tokens sealed as auth.json holds them.
//   e2e_session_tool [token...]  ->  {"key": "<hex>", "sealed": ["...", ...]}
#include <cstdio>

#include <nlohmann/json.hpp>

#include "pelnara/base/crypto.hpp"
#include "security/security.hpp"

int main(int argc, char** argv) {
  nlohmann::json out{{"key", pelnara::base::hex_lower(pelnara::security::derive_key())},
                     {"sealed", nlohmann::json::array()}};
  for (int i = 1; i < argc; ++i) out["sealed"].push_back(pelnara::security::encrypt_local(argv[i]));
  std::puts(out.dump().c_str());
  return 0;
}
