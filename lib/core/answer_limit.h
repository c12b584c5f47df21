// The most bytes of one answer this program keeps: the HTTP clients stop
// reading a body past it, and the JSON reader refuses a provider answer,
// the key set or a token part longer than it. Far above anything a provider
// sends, far below what could exhaust memory.
#pragma once

#include <cstddef>

namespace torvexauth::internal {

inline constexpr std::size_t kAnswerBytes = std::size_t{1} << 20;

}  // namespace torvexauth::internal
