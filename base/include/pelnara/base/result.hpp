// The one result vocabulary: an operation that can fail answers a value or
// the text of its failure. The texts are contracts with the pages and peers.
#pragma once
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace pelnara {

template <class T = void>
using Result = tl::expected<T, std::string>;

// The failure of any Result: `return fail("Folder not found");`.
inline tl::unexpected<std::string> fail(std::string text) { return tl::unexpected<std::string>(std::move(text)); }

}  // namespace pelnara
