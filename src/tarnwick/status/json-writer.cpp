/*
 * Turns a JSONValue tree into text and reads typed values out of such a tree. serialized starts
 * the recursion at depth 0, and writeJSON appends to one shared string, going through
 * writeContainer for arrays and objects and back into itself for their elements. The readers
 * accept a null pointer and answer a missing or mistyped value with nothing, so lookups can be
 * chained without a test at each step.
 */
#include "tarnwick/status/json-writer.hpp"

#include <cmath>

#include <fmt/format.h>

#include "tarnwick/yaml/python-float-repr.hpp"

namespace tarnwick {
namespace {

using Kind = JSONValue::Kind;

// Lays out both arrays and objects. With indent 2 at depth 1, elements start on new lines after
// four spaces and the closing bracket after two. Without an indent everything stays on one line,
// separated by ", ". Empty containers are written as "[]" or "{}" in both styles.
template <class Items, class WriteItem>
void writeContainer(std::string& into, char open, char close, const Items& items, std::optional<int> indent, int depth,
                    WriteItem writeItem) {
    if (items.empty()) {
        into += open;
        into += close;
        return;
    }
    std::string inner = indent ? "\n" + std::string(static_cast<std::size_t>(*indent * (depth + 1)), ' ') : "";
    std::string separator = indent ? "," + inner : ", ";
    into += open;
    into += inner;
    for (std::size_t index = 0; index < items.size(); ++index) {
        if (index > 0) into += separator;
        writeItem(items[index]);
    }
    if (indent) into += "\n" + std::string(static_cast<std::size_t>(*indent * depth), ' ');
    into += close;
}

}  // namespace

std::string serialized(const JSONValue& value, std::optional<int> indent, bool ensureASCII) {
    std::string text;
    writeJSON(value, text, indent, 0, ensureASCII);
    return text;
}

void writeJSON(const JSONValue& value, std::string& into, std::optional<int> indent, int depth, bool ensureASCII) {
    switch (value.kind()) {
        case Kind::null: into += "null"; break;
        case Kind::boolean: into += value.asBool() ? "true" : "false"; break;
        case Kind::integer: into += fmt::format("{}", value.asInt64()); break;
        case Kind::number: {
            double number = value.asDouble();
            // JSON has no notation for NaN or infinity, so these become null and the text stays
            // parseable.
            into += std::isfinite(number) ? pythonFloatRepr(number) : "null";
            break;
        }
        case Kind::string: writeJSONString(value.asString(), into, ensureASCII); break;
        case Kind::array:
            writeContainer(into, '[', ']', value.asArray(), indent, depth,
                           [&](const JSONValue& element) { writeJSON(element, into, indent, depth + 1, ensureASCII); });
            break;
        case Kind::object:
            writeContainer(into, '{', '}', value.asObject(), indent, depth, [&](const JSONValue::Member& pair) {
                writeJSONString(pair.first, into, ensureASCII);
                into += ": ";
                writeJSON(pair.second, into, indent, depth + 1, ensureASCII);
            });
            break;
    }
}

void writeJSONString(std::string_view text, std::string& into, bool ensureASCII) {
    platform::appendJsonString(into, text, ensureASCII ? platform::JsonEscapes::nonAscii : platform::JsonEscapes::controls);
}

// Searches in stored order, so the first of several equal keys wins. The pointer leads into the
// object and is valid no longer than that object is.
const JSONValue* member(const JSONValue* object, std::string_view key) {
    if (object == nullptr || object->kind() != Kind::object) return nullptr;
    for (const auto& [name, value] : object->asObject()) {
        if (name == key) return &value;
    }
    return nullptr;
}

std::optional<std::string> stringValue(const JSONValue* value) {
    if (value == nullptr || value->kind() != Kind::string) return std::nullopt;
    return value->asString();
}

// A value stored as a number gives none even if it is whole, such as 3.0; nothing is rounded.
std::optional<std::int64_t> intValue(const JSONValue* value) {
    if (value == nullptr || value->kind() != Kind::integer) return std::nullopt;
    return value->asInt64();
}

// Integers are accepted too, so a length written as 3 reads as 3.0.
std::optional<double> doubleValue(const JSONValue* value) {
    if (value == nullptr || (value->kind() != Kind::number && value->kind() != Kind::integer)) return std::nullopt;
    return value->asDouble();
}

std::optional<bool> boolValue(const JSONValue* value) {
    if (value == nullptr || value->kind() != Kind::boolean) return std::nullopt;
    return value->asBool();
}

// Returns a pointer into the value, not a copy; an empty array gives a non-null pointer, unlike a
// missing one.
const JSONValue::Array* arrayValue(const JSONValue* value) {
    if (value == nullptr || value->kind() != Kind::array) return nullptr;
    return &value->asArray();
}

}  // namespace tarnwick
