#include "pelnara/base/base64.hpp"

#include <gtest/gtest.h>

using pelnara::base::base64_decode;
using pelnara::base::base64_encode;

TEST(Base64, RoundTripsRfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(std::string_view(plain)), encoded);
    auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  auto back = base64_decode(base64_encode(all));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::string(back->begin(), back->end()), all);
}

TEST(Base64, RefusesNonCanonicalText) {
  const char* refused[] = {
      "Zg",        // unpadded
      "Zm8",       // unpadded
      "Zg=",       // wrong length
      "Zh==",      // unused bits not zero
      "Zm9=",      // unused bits not zero
      "Zm 9v",     // white space
      "Zm9v\n",    // line break
      "Zg==Zg==",  // padding in the middle
      "=Zm9",      // padding first
      "Z===",      // too much padding
      "Zm9v-_==",  // URL-safe alphabet
      "Zm9\xff",   // byte outside the alphabet
  };
  for (const char* text : refused) EXPECT_FALSE(base64_decode(text)) << text;
}
