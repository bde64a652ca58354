/*
 * Checks version parsing and precedence through string literals. The helper turns text into a
 * SemVer, and the tests compare the results in both directions, look at the parsed fields, and run
 * lists of texts to refuse and accept.
 */
#include <gtest/gtest.h>

#include "updater/semver.hpp"

namespace pelnara::updater {
namespace {

// Must be given valid text. A failed parse marks the test as failed and yields a default SemVer,
// so the comparison still runs; error() is read only in that case, as the message is built on
// failure.
SemVer v(const char* text) {
  auto parsed = parse_semver(text);
  EXPECT_TRUE(parsed) << text << ": " << parsed.error();
  return parsed ? *parsed : SemVer{};
}

TEST(SemVer, PrecedenceFollowsTheOrderedList) {
  // Each is lower than the next.
  const char* ordered[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                           "1.0.1",        "1.1.0",         "1.10.0",           "2.0.0-0",
                           "2.0.0-1",      "2.0.0-9",       "2.0.0-10",         "2.0.0-a",
                           "2.0.0",        "13.7.1",        "13.7.2-beta",      "18446744073709551615.0.0"};
  // Compares 190 pairs from 20 entries, not just neighbours, so an order that is not transitive
  // shows up too.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    for (std::size_t j = i + 1; j < std::size(ordered); ++j) {
      EXPECT_EQ(compare_precedence(v(ordered[i]), v(ordered[j])), std::strong_ordering::less)
          << ordered[i] << " < " << ordered[j];
      EXPECT_EQ(compare_precedence(v(ordered[j]), v(ordered[i])), std::strong_ordering::greater);
    }
  }
}

TEST(SemVer, BuildMetadataIsIgnored) {
  EXPECT_EQ(compare_precedence(v("13.7.1+build.5"), v("13.7.1")), std::strong_ordering::equal);
  // Build parts may differ, and "001" with leading zeros is allowed there, unlike in a
  // pre-release.
  EXPECT_EQ(compare_precedence(v("1.0.0-rc.1+a"), v("1.0.0-rc.1+b.001")), std::strong_ordering::equal);
  auto parsed = v("1.2.3-x.7.z.92+exp.sha.5114f85");
  EXPECT_EQ(parsed.major, 1u);
  EXPECT_EQ(parsed.minor, 2u);
  EXPECT_EQ(parsed.patch, 3u);
  // Pre-release identifiers are kept as separate strings, numbers included, while the build part
  // stays one string.
  EXPECT_EQ(parsed.pre_release, (std::vector<std::string>{"x", "7", "z", "92"}));
  EXPECT_EQ(parsed.build, "exp.sha.5114f85");
}

TEST(SemVer, MalformedVersionsAreRefused) {
  // Must outlive the array below, which holds a pointer into it.
  const std::string too_long = "1.0.0-" + std::string(260, 'a');
  const char* bad[] = {"",           "1",
                       "1.2",        "1.2.3.4",
                       "v1.2.3",     "01.2.3",
                       "1.02.3",     "1.2.03",
                       "1.2.3-",     "1.2.3-01",
                       "1.2.3-a..b", "1.2.3+",
                       "1.2.3+a..b", "1.2.3-a_b",
                       " 1.2.3",     "1.2.3 ",
                       "1.2.-3",     "-1.2.3",
                       "1.2.3-+",    "a.b.c",
                       "1..3",       "18446744073709551616.0.0",
                       "1.2.3+é",    too_long.c_str()};
  for (const char* text : bad) EXPECT_FALSE(parse_semver(text)) << '"' << text << '"';
  // A lone 0 is no leading zero, and in "1.2.3--" the second hyphen is itself the pre-release
  // identifier.
  for (const char* text : {"0.0.0", "1.2.3-0", "1.2.3-alpha-1", "1.2.3+001", "1.2.3--"})
    EXPECT_TRUE(parse_semver(text)) << text;
}

}  // namespace
}  // namespace pelnara::updater
