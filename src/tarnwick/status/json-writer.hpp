#pragma once
// The core library's JSON: the platform's ordered tree (one tree for the whole project),
// written here in the fixed text form clients of the status document rely on, and read
// back with the lookups the terminal text uses.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json-value.hpp"

namespace tarnwick {

using JSONValue = platform::JsonValue;

// Compact (", " and ": " without line breaks), or indented by that many spaces per level.
// Strings are UTF-8 with control characters escaped; with ensureASCII every scalar above
// U+007E is escaped too. Floats take the store's float text; a float JSON cannot spell
// (infinite or not a number, only ever from a hand-edited note) is written null. Bytes that
// are not UTF-8 (a path can hold any) are written as U+FFFD, so the text is always JSON.
std::string serialized(const JSONValue& value, std::optional<int> indent = std::nullopt, bool ensureASCII = false);
void writeJSON(const JSONValue& value, std::string& into, std::optional<int> indent, int depth, bool ensureASCII);
void writeJSONString(std::string_view text, std::string& into, bool ensureASCII);

// Reads that never fail: each gives nothing for a value of another kind, or for none.
// member gives the first pair with the key (the platform's find gives the last).
const JSONValue* member(const JSONValue* object, std::string_view key);
std::optional<std::string> stringValue(const JSONValue* value);
std::optional<std::int64_t> intValue(const JSONValue* value);
std::optional<double> doubleValue(const JSONValue* value);  // a float, or an integer converted
std::optional<bool> boolValue(const JSONValue* value);
const JSONValue::Array* arrayValue(const JSONValue* value);

}  // namespace tarnwick
