// Text placed inside a JSON string of a hand-written request body. The
// provider's token requests are sent from fixed templates; the values go in
// escaped, so a value holding a quotation mark or a backslash cannot end its
// string and add members. Ordinary tokens and codes (letters, digits, "-._~")
// come out unchanged, so the bytes are those of the template.
#pragma once

#include <string>
#include <string_view>

namespace torvexauth::internal {

// Appends `text` escaped as the content of a JSON string, without the
// surrounding quotation marks. Same escaping as the credentials file.
void appendJsonStringContent(std::string& out, std::string_view text);

// `text` escaped as the content of a JSON string.
std::string jsonEscape(std::string_view text);

}  // namespace torvexauth::internal
