// The checkout page opened in the browser, checked by the stand-in cloud's
// checkout page, which knows the build's constant.
#include <curl/curl.h>

#include "../common/engine_cloud_fixture.hpp"
#include "payments/checkout.hpp"
#include "payments/commands.hpp"
#include "pelnara/build_settings.hpp"

namespace pelnara::testing {
namespace {

using nlohmann::json;

// Registers the payment commands without an engine and gives the fake cloud the build's constant,
// which it needs to turn a token back into a project id. TearDown posts null so the constant does
// not stay behind in the fake.
class Checkout : public EngineCloudTest {
 protected:
  void SetUp() override {
    start(payments::register_commands, /*with_engine=*/false);
    fake->post("checkout-constant", {{"constant", std::string(build_settings::checkout_constant)}});
  }
  void TearDown() override { fake->post("checkout-constant", {{"constant", nullptr}}); }

  // The address the browser was sent to, as the browser would load it.
  static std::pair<long, std::string> load(const std::string& address) {
    // The leading + turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs. The callback must return the full byte count, or curl aborts the
    // transfer. A failed transfer leaves the status at 0.
    std::string body;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* into) {
          static_cast<std::string*>(into)->append(data, size * n);
          return size * n;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    return {status, body};
  }
};

TEST_F(Checkout, OpensTheCloudsCheckoutPageOfTheProjectWithoutAskingTheCloud) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  std::vector<json> answers;
  // The repeated id shows that the address is stable and the third that it follows the id. The
  // last brings a space, "&", "/" and a two-byte UTF-8 letter.
  for (const char* id : {"1700000000123", "1700000000123", "1700000000124", "Asha & Ravi/\xC3\xA9"})
    answers.push_back(ask("check_out_by_bucket_id", {{"bucketId", id}}).value);
  const std::string console = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  for (const auto& answer : answers)
    EXPECT_EQ(answer, json({{"status", "success"}, {"message", "Checkout browser opened successfully"}}));
  // Checked before load() below fetches pages from this same cloud.
  EXPECT_TRUE(fake->log().empty()) << "the cloud is not called";
  EXPECT_EQ(console.find(build_settings::checkout_constant), std::string::npos) << console;

  const auto addresses = opened();
  ASSERT_EQ(addresses.size(), 4u);
  EXPECT_EQ(addresses[0], addresses[1]);
  EXPECT_NE(addresses[1], addresses[2]);
  const std::string prefix = fake->base_url() + "/v2/app/CheckOut/";
  // rfind with position 0 can match just at the start, so this is a prefix test.
  for (const auto& address : addresses) EXPECT_EQ(address.rfind(prefix, 0), 0u) << address;
  const std::vector<std::string> projects{"1700000000123", "1700000000123", "1700000000124", "Asha & Ravi/\xC3\xA9"};
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const auto [status, body] = load(addresses[i]);
    EXPECT_EQ(status, 200) << addresses[i];
    // With exceptions off, a body that is not JSON parses to a discarded value and fails the
    // comparison instead of throwing.
    EXPECT_EQ(json::parse(body, nullptr, false), json({{"checkout", projects[i]}})) << addresses[i];
  }
  // The token goes into the path as it is, "/" and the padding too.
  EXPECT_EQ(payments::checkout_address("https://c.example", "P1", "000000000000"),
            "https://c.example/v2/app/CheckOut/UDEwMDAwMDAwMDAwMDA=");
  // The id bytes C3 BF C3 encode to "w7/D", which brings the slash. Four id bytes and twelve of
  // the constant make 16, one over a multiple of three, hence two padding signs.
  EXPECT_EQ(payments::checkout_address("https://c.example", "\xC3\xBF\xC3\xBE", "000000000000"),
            "https://c.example/v2/app/CheckOut/w7/DvjAwMDAwMDAwMDAwMA==");
}

TEST_F(Checkout, BrowserThatCannotBeOpenedFailsWithTheOpenersText) {
  // /bin/false starts normally and exits with 1, so the error comes from the exit status and not
  // from a failed launch.
  env.set("PELNARA_OPENER", "/bin/false");
  const auto answer = ask("check_out_by_bucket_id", {{"bucketId", "P1"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "/bin/false failed with exit status 1");
  EXPECT_FALSE(ask("check_out_by_bucket_id", {{"bucketId", 7}}).ok) << "a number is refused";
}

}  // namespace
}  // namespace pelnara::testing
