#include "lib/natural_order.hpp"

#include <string>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "lib/directory.hpp"
#include "lib/unicode_case.hpp"

namespace pelnara::lib {

namespace {

std::u32string code_points(std::string_view utf8) {
  auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  std::u32string out;
  out.reserve(static_cast<std::size_t>(text.length()));
  // moveIndex32 steps over whole code points, so a surrogate pair becomes one element.
  for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1))
    out.push_back(static_cast<char32_t>(text.char32At(i)));
  return out;
}

bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// -1, 0 or 1 for the digit runs that start at a[i] and b[j]; moves both
// indices past their runs.
int compare_digit_runs(const std::u32string& a, std::size_t& i, const std::u32string& b, std::size_t& j) {
  const std::size_t a_start = i, b_start = j;
  while (i < a.size() && is_digit(a[i])) ++i;
  while (j < b.size() && is_digit(b[j])) ++j;
  const std::u32string_view x(a.data() + a_start, i - a_start), y(b.data() + b_start, j - b_start);
  // Both runs hold at least one digit, as compare_names checks before calling. Digit by digit,
  // "05" sorts before "5", and "0" before "01" because it is shorter.
  if (x[0] == U'0' || y[0] == U'0') {  // left-aligned, as decimals
    for (std::size_t k = 0; k < x.size() && k < y.size(); ++k)
      if (x[k] != y[k]) return x[k] < y[k] ? -1 : 1;
    return x.size() == y.size() ? 0 : (x.size() < y.size() ? -1 : 1);
  }
  // Without leading zeros the longer run is the larger number, so "9" sorts before "10". Nothing
  // is converted to an integer, so long runs cannot overflow.
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  return x == y ? 0 : (x < y ? -1 : 1);
}

int compare_names(const std::u32string& a, const std::u32string& b) {
  std::size_t i = 0, j = 0;
  for (;;) {
    while (i < a.size() && u_isUWhiteSpace(static_cast<UChar32>(a[i]))) ++i;
    while (j < b.size() && u_isUWhiteSpace(static_cast<UChar32>(b[j]))) ++j;
    if (i == a.size() || j == b.size()) return i == a.size() ? (j == b.size() ? 0 : -1) : 1;
    if (is_digit(a[i]) && is_digit(b[j])) {
      if (int runs = compare_digit_runs(a, i, b, j); runs != 0) return runs;
      continue;
    }
    if (a[i] != b[j]) return a[i] < b[j] ? -1 : 1;
    ++i, ++j;
  }
}

}  // namespace

// Folders are ignored, and "IMG 1.jpg" and "img1.jpg" compare equal, giving false both ways.
bool natural_name_order(std::string_view a, std::string_view b) {
  return compare_names(code_points(to_lower_full(file_name(a))), code_points(to_lower_full(file_name(b)))) < 0;
}

}  // namespace pelnara::lib
