// JSON string text, written one way wherever this library writes JSON: the
// credentials file and the bodies of requests to the provider. The token
// requests are sent from fixed templates; the values go in escaped, so a
// value holding a quotation mark or a backslash cannot end its string and
// add members. Ordinary tokens and codes (letters, digits, "-._~") come out
// unchanged, so the bytes are those of the template.
#pragma once

#include <string>
#include <string_view>

namespace torvexauth::internal {

// Appends `text` as a quoted JSON string. "<", ">" and "&" are escaped so the
// text is safe to embed in HTML, U+2028 and U+2029 so it is safe inside
// JavaScript source, and every byte that is not part of valid UTF-8 becomes
// \ufffd so the output is always valid UTF-8.
void appendJSONString(std::string& out, std::string_view text);

// Appends `text` escaped as above, without the surrounding quotation marks.
void appendJSONStringContent(std::string& out, std::string_view text);

// `text` escaped as the content of a JSON string.
std::string jsonEscape(std::string_view text);

}  // namespace torvexauth::internal
