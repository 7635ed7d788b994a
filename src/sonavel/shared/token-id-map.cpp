/*
 * Validates a JSON object completely, then builds the id-to-piece map from it.
 */
#include "sonavel/shared/token-id-map.hpp"

#include "platform/text/decimal-integer.hpp"

namespace sonavel {

std::optional<TokenIdMap> readTokenIdMap(const platform::JsonValue& table) {
    if (table.kind() != platform::JsonValue::Kind::object) return std::nullopt;
    const auto& members = table.asObject();
    // Runs before any key is parsed, so a non-text value rejects the table even under a key that
    // would be skipped.
    for (const auto& [key, value] : members)
        if (value.kind() != platform::JsonValue::Kind::string) return std::nullopt;
    TokenIdMap map;
    for (const auto& [key, value] : members) {
        auto id = platform::parseDecimalInteger(key);
        if (id) map[*id] = value.asString();
    }
    return map;
}

}  // namespace sonavel
