/*
 * Holds the untemplated half of the JSON decoder. decodeJson first calls parseJson, which turns
 * parser exceptions into plain errors. The template decoders then report each wrong-typed member
 * to one Mismatch, matching keys with equalsIgnoringCase when no exact key fits. Mismatch keeps
 * only the first report and becomes the result's error.
 */
#include "internal/json_decode.h"

#include <cctype>
#include <sstream>

namespace torvexauth::internal {

namespace {

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest
// says where and what, which is what a person needs.
std::string withoutExceptionTag(const char* what) {
    std::string_view text(what);
    if (text.starts_with("[json.exception.")) {
        if (const auto end = text.find("] "); end != std::string_view::npos) {
            text.remove_prefix(end + 2);
        }
    }
    return std::string(text);
}

// Signed and unsigned integers read alike here, since a person only needs to know a whole number
// was found.
std::string_view describe(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::object:
            return "an object";
        case Json::value_t::array:
            return "a list";
        case Json::value_t::string:
            return "a text";
        case Json::value_t::boolean:
            return "true or false";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "a whole number";
        case Json::value_t::number_float:
            return "a number with a fraction or exponent";
        default:
            return "an unsupported value";
    }
}

}  // namespace

Error parseJson(std::string_view text, JsonInput mode, Json& out) {
    try {
        if (mode == JsonInput::WholeText) {
            // Any non-space text after the value makes this throw, which is what separates
            // WholeText from FirstValue.
            out = Json::parse(text.begin(), text.end());
        } else {
            // Reading from a stream takes one value and stops after it.
            std::istringstream in{std::string(text)};
            in >> out;
        }
        return {};
    } catch (const Json::exception& e) {
        return Error::plain("JSON syntax error: " + withoutExceptionTag(e.what()));
    }
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The unsigned char cast keeps bytes above 127 valid for tolower; lengths were already
        // checked equal.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

void Mismatch::note(std::string_view path, const Json& value, std::string_view expected) {
    // Later mismatches are dropped, so the message names the earliest in document order, e.g.
    // member "pkce_response.expires_in" is a text, expected a whole number within 64 bits.
    if (!first_.empty()) return;
    first_ = "JSON type mismatch: ";
    if (path.empty()) {
        first_ += "the document is ";
    } else {
        first_ += "member \"";
        first_ += path;
        first_ += "\" is ";
    }
    first_ += describe(value);
    first_ += ", expected ";
    first_ += expected;
}

Error Mismatch::error() const {
    return first_.empty() ? Error{} : Error::plain(first_);
}

}  // namespace torvexauth::internal
