// One real Engine per test: APPDATA at a fresh temporary folder, standard
// input a pipe, port read from the running line on its error output.
#pragma once
#include <chrono>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pelnara/testing/engine_process.hpp"
#include "pelnara/testing/temp_folder.hpp"

namespace pelnara::engine::testing {

using pelnara::testing::EngineProcess;
using pelnara::testing::HttpReply;
using pelnara::testing::request;
using pelnara::testing::sign;

class EngineTest : public ::testing::Test {
 protected:
  pelnara::testing::TempFolder temp_;
  std::filesystem::path appdata_ = temp_.path();
  std::unique_ptr<EngineProcess> engine_;
  std::int64_t nonce_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();

  void SetUp() override {
    engine_ = std::make_unique<EngineProcess>(PELNARA_ENGINE_BINARY, appdata_);
    ASSERT_TRUE(engine_->wait_running()) << engine_->error_output();
  }
  void TearDown() override { engine_.reset(); }

  std::string next_nonce() { return std::to_string(++nonce_); }

  std::filesystem::path db_file() const { return appdata_ / "com.pelnara.studio" / "pelnara_studio.db"; }

  // A request signed for `endpoint` with `nonce` (a fresh one when empty).
  HttpReply signed_call(const std::string& method, const std::string& endpoint, const std::string& body = "",
                        std::string nonce = "") {
    if (nonce.empty()) nonce = next_nonce();
    return request(engine_->port(), method, "/" + endpoint,
                   {{"X-Bridge-Nonce", nonce}, {"X-Bridge-Signature", sign(endpoint, nonce)}}, body);
  }
  nlohmann::ordered_json signed_json(const std::string& method, const std::string& endpoint,
                                     const std::string& body = "") {
    auto reply = signed_call(method, endpoint, body);
    EXPECT_EQ(reply.status, 200) << endpoint << " " << reply.body;
    return nlohmann::ordered_json::parse(reply.body, nullptr, false);
  }
};

}  // namespace pelnara::engine::testing
