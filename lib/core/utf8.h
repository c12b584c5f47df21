// Well-formed UTF-8 (RFC 3629), as the credentials-file writer and the
// terminal filter both need to tell it apart from stray bytes.
#pragma once

#include <cstddef>
#include <string_view>

namespace torvexauth::internal {

// Length of the well-formed UTF-8 sequence starting at `text[at]`, or 0 when
// the byte there does not start one. ASCII bytes are sequences of length 1.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at);

}  // namespace torvexauth::internal
