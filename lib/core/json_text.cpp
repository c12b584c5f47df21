#include "core/json_text.h"

#include "store/credentials_json.h"

namespace torvexauth::internal {

void appendJsonStringContent(std::string& out, std::string_view text) {
    // One escaping rule for everything this library writes as JSON: reuse the
    // file writer's and drop its quotation marks.
    std::string quoted;
    appendJsonString(quoted, text);
    out.append(quoted, 1, quoted.size() - 2);
}

std::string jsonEscape(std::string_view text) {
    std::string out;
    appendJsonStringContent(out, text);
    return out;
}

}  // namespace torvexauth::internal
