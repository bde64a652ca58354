#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/natural_order.hpp"

namespace pelnara::lib {
namespace {

enum class Order { less, equal, greater };

Order order(const std::string& a, const std::string& b) {
  if (natural_name_order(a, b)) return Order::less;
  return natural_name_order(b, a) ? Order::greater : Order::equal;
}

TEST(NaturalNameOrder, ComparesNamesCaseBlindWithNumbersAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    Order expected;
  } cases[] = {
      {"img_2.jpg", "img_10.jpg", Order::less},
      {"Img_1.png", "img_2.jpg", Order::less},
      {"img_2.jpg", "IMG_10.JPG", Order::less},
      {"a01.jpg", "a1.jpg", Order::less},    // left-aligned: digit 0 before digit 1
      {"a01.jpg", "a010.jpg", Order::less},  // the longer left-aligned run is greater
      {"a010.jpg", "a1.jpg", Order::less},
      {"a007", "a7", Order::less},
      {"a10", "a9", Order::greater},  // right-aligned: longer run is greater
      {"a123", "a124", Order::less},
      {"img 5.jpg", "img5.jpg", Order::equal},       // white space skipped
      {"img\u00A05.jpg", "img5.jpg", Order::equal},  // Unicode white space too
      {"img 1 0", "img 10", Order::less},            // white space ends a run: 1 then 0 against 10
      {"a.jpg", "a.png", Order::less},
      {"A.jpg", "a.jpg", Order::equal},
      {"\u00C9t\u00E9.jpg", "\u00E9t\u00E9.jpg", Order::equal},    // É lower-cases to é
      {"\u0130.jpg", "i\u0307.jpg", Order::equal},                 // full mapping: İ becomes i and a combining dot
      {"\u039F\u03A3 1.jpg", "\u03BF\u03C2 1.jpg", Order::equal},  // final sigma before a blank
      {"\u039F\u03A3.jpg", "\u03BF\u03C3.jpg", Order::equal},      // not final: "." is case-ignorable
      {"\u039F\u03A3A", "\u03BF\u03C3a", Order::equal},            // not final before a letter
      {"ab", "abc", Order::less},
      {"", "a", Order::less},
      {"  ", "", Order::equal},
      {"/photos/b/z.jpg", "/photos/a/a.jpg", Order::greater},  // file names only
      {"C:\\P\\2.jpg", "D:\\Q\\10.jpg", Order::less},          // either separator
  };
  for (const auto& c : cases) EXPECT_EQ(order(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST(NaturalNameOrder, SortsTheExampleFolder) {
  std::vector<std::string> names{"IMG_10.JPG", "img_2.jpg", "Img_1.png"};
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return natural_name_order(a, b); });
  EXPECT_EQ(names, (std::vector<std::string>{"Img_1.png", "img_2.jpg", "IMG_10.JPG"}));
}

}  // namespace
}  // namespace pelnara::lib
