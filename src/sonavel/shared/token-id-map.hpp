#pragma once
// Token tables kept as JSON objects from decimal token ids to pieces ("0": "<unk>",
// "1": "▁the", ...), as the recognisers' vocabulary files hold them.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/json/json-value.hpp"

namespace sonavel {

using TokenIdMap = std::unordered_map<std::int64_t, std::string>;

// The id-to-piece map of such an object, or none when the value is not an object whose
// values are all texts. Keys that are empty or not a decimal integer (an optional sign,
// then digits, within 64 bits) are skipped; of keys naming one id ("7" and "+7") the later
// one stays. Callers decide whether none is an error or an empty table.
std::optional<TokenIdMap> readTokenIdMap(const platform::JsonValue& table);

}  // namespace sonavel
