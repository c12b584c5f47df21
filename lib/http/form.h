// application/x-www-form-urlencoded text, for request bodies and for the
// query of the authorization URL.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvexauth::internal {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// One key or value in form encoding: ASCII letters, digits and "-_.~" stay,
// a space becomes "+", every other byte becomes "%XX" with upper-case hex.
std::string formEscape(std::string_view text);

// "key=value" pairs joined by "&", in ascending byte order of the keys so the
// same fields always give the same text; pairs with equal keys keep the order
// they were given in.
std::string formEncode(FormFields fields);

}  // namespace torvexauth::internal
