#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvexauth::internal {

using DotEnvEntries = std::vector<std::pair<std::string, std::string>>;

// The entries of a dotenv text in file order, or nothing when any line is
// malformed: a file is applied whole or not at all.
std::optional<DotEnvEntries> parseDotEnv(std::string_view text);

}  // namespace torvexauth::internal
