/*
 * Turns JSON text into a JsonValue tree and a tree back into text. Parsing runs nlohmann's event
 * parser, and JsonBuilder assembles the events directly into nested values, so no nlohmann
 * document is built in between. Typed reads check the stored alternative and end in wrongKind on a
 * mismatch; lookups by key start from asObject. Writing recurses over the tree: dumpTo gives the
 * compact form and dumpPrettyTo the indented one, and both send keys and strings through
 * appendJsonString.
 */
#include "platform/json/json-value.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/unicode/unicode.hpp"

namespace platform {
namespace {

// Counts open containers: 512 nested arrays parse and the 513th throws. The writers recurse once
// per level, so this also bounds their stack use on parsed trees; trees built through the
// factories are not checked.
constexpr std::size_t maximumDepth = 512;

// The article is part of each name so that it fits wrongKind's sentence: "Expected a string but
// found an array."
const char* kindName(JsonValue::Kind kind) {
    switch (kind) {
        case JsonValue::Kind::null: return "null";
        case JsonValue::Kind::boolean: return "a boolean";
        case JsonValue::Kind::integer: return "an integer";
        case JsonValue::Kind::number: return "a number";
        case JsonValue::Kind::string: return "a string";
        case JsonValue::Kind::array: return "an array";
        case JsonValue::Kind::object: return "an object";
    }
    return "a value";
}

// Being noreturn lets the typed accessors end in this call without a return statement.
[[noreturn]] void wrongKind(JsonValue::Kind expected, JsonValue::Kind found) {
    throw JsonError(fmt::format("Expected {} but found {}.", kindName(expected), kindName(found)));
}

// A quote, a backslash, a control character or DEL escaped; any other ASCII character as it is.
void appendAscii(std::string& out, unsigned char byte) {
    switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (byte < 0x20 || byte == 0x7F) {
                out += fmt::format("\\u{:04x}", unsigned{byte});
            } else {
                out += static_cast<char>(byte);
            }
    }
}

// Number stays float or double because the shortest digits depend on the width: 0.1f gives 0.1,
// but widened to double first it would give 0.10000000149011612.
template <class Number>
void writeNumber(std::string& out, Number value) {
    if (!std::isfinite(value)) throw JsonError(fmt::format("JSON cannot hold the number {}.", value));
    out += fmt::format("{}", value);  // shortest text that reads back as the same value
}

}  // namespace

// Builds a tree from the parser's events, refusing nesting past maximumDepth.
class JsonBuilder final : public nlohmann::json_sax<nlohmann::json> {
public:
    // The root. Once a root container is open, open_ holds a pointer to this member, so the
    // builder must stay where it is while parsing.
    JsonValue result;

    bool null() override { return add(JsonValue()); }
    bool boolean(bool value) override { return add(JsonValue::boolean(value)); }
    bool number_integer(number_integer_t value) override { return add(JsonValue::integer(value)); }
    bool number_unsigned(number_unsigned_t value) override {
        // The parser reports integers without a minus sign as unsigned. 9223372036854775807 still
        // fits and stays an integer; 9223372036854775809 becomes a double and rounds to
        // 9223372036854775808.
        if (value <= static_cast<number_unsigned_t>(INT64_MAX)) return add(JsonValue::integer(static_cast<std::int64_t>(value)));
        return add(JsonValue::number(static_cast<double>(value)));
    }
    bool number_float(number_float_t value, const string_t&) override { return add(JsonValue::number(value)); }
    bool string(string_t& value) override { return add(JsonValue::string(std::move(value))); }
    // Only nlohmann's binary formats raise this event, JSON text does not; false stops the parser.
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(JsonValue::object({})); }
    // Held until place() stores the value that follows. In {"a":{"b":1}} the key a moves into the
    // outer object when the inner one opens, before b arrives here.
    bool key(string_t& value) override {
        pendingKey_ = std::move(value);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(JsonValue::array({})); }
    bool end_array() override { return close(); }
    // Throwing, rather than returning false, carries the message out through parse(). Numbers too
    // large for a double are reported here as well.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
        throw JsonError(fmt::format("The text is not valid JSON: {}", error.what()));
    }

private:
    // Places a value in the innermost open container, or as the result; returns where it went.
    JsonValue* place(JsonValue value) {
        if (open_.empty()) {
            result = std::move(value);
            return &result;
        }
        auto& container = open_.back()->storage_;
        if (auto* array = std::get_if<JsonValue::Array>(&container)) {
            array->push_back(std::move(value));
            return &array->back();
        }
        // open() is the only source of entries in open_ and is given only arrays and objects, so
        // what is not an array must be an object.
        auto& object = std::get<JsonValue::Object>(container);
        object.emplace_back(std::move(pendingKey_), std::move(value));
        return &object.back().second;
    }
    bool add(JsonValue value) {
        place(std::move(value));
        return true;
    }
    bool open(JsonValue container) {
        if (open_.size() >= maximumDepth) throw JsonError(fmt::format("JSON nested deeper than {} levels.", maximumDepth));
        // The pointer must be to the container's final place in the tree, not to the parameter, or
        // later events would fill a value about to be destroyed. For [[1]], the outer array lands
        // in result, the inner one inside it, and 1 inside that.
        open_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    std::vector<JsonValue*> open_;  // stays valid: only the innermost container grows
    std::string pendingKey_;
};

// The indexes follow the order of alternatives in Storage, here and in dumpTo; changing that order
// means changing both. Double and float are one kind to callers.
JsonValue::Kind JsonValue::kind() const {
    switch (storage_.index()) {
        case 0: return Kind::null;
        case 1: return Kind::boolean;
        case 2: return Kind::integer;
        case 3:
        case 4: return Kind::number;
        case 5: return Kind::string;
        case 6: return Kind::array;
        default: return Kind::object;
    }
}

bool JsonValue::asBool() const {
    if (auto* value = std::get_if<bool>(&storage_)) return *value;
    wrongKind(Kind::boolean, kind());
}

// A number kind is accepted only if whole and in range: 3.0 gives 3, while 3.5 and 1e19 throw. NaN
// fails the trunc comparison and the infinities fail the range test, so the cast below never sees
// a value it cannot represent.
std::int64_t JsonValue::asInt64() const {
    if (auto* value = std::get_if<std::int64_t>(&storage_)) return *value;
    if (kind() == Kind::number) {
        double value = asDouble();
        // 2^63 itself is out of range; every double below it converts exactly.
        if (std::trunc(value) == value && value >= -9223372036854775808.0 && value < 9223372036854775808.0) {
            return static_cast<std::int64_t>(value);
        }
        throw JsonError(fmt::format("The number {} is not an integer in range.", value));
    }
    wrongKind(Kind::integer, kind());
}

// A float widens exactly, but an integer beyond 2^53 may round: 9007199254740993 reads as
// 9007199254740992.
double JsonValue::asDouble() const {
    if (auto* value = std::get_if<double>(&storage_)) return *value;
    if (auto* value = std::get_if<float>(&storage_)) return *value;
    if (auto* value = std::get_if<std::int64_t>(&storage_)) return static_cast<double>(*value);
    wrongKind(Kind::number, kind());
}

// Skips the detour through double for a stored float; other numbers are narrowed, and a wrong kind
// is reported by asDouble.
float JsonValue::asFloat() const {
    if (auto* value = std::get_if<float>(&storage_)) return *value;
    return static_cast<float>(asDouble());
}

// The reference points into this value, so it lasts only as long as the value is neither changed
// nor destroyed. The same goes for asArray, asObject and the pointers from find.
const std::string& JsonValue::asString() const {
    if (auto* value = std::get_if<std::string>(&storage_)) return *value;
    wrongKind(Kind::string, kind());
}

const JsonValue::Array& JsonValue::asArray() const {
    if (auto* value = std::get_if<Array>(&storage_)) return *value;
    wrongKind(Kind::array, kind());
}

const JsonValue::Object& JsonValue::asObject() const {
    if (auto* value = std::get_if<Object>(&storage_)) return *value;
    wrongKind(Kind::object, kind());
}

// The builder appends repeated keys instead of merging them, so the walk starts at the back: in
// {"a":1,"a":2} the key a gives 2. Each lookup is a linear scan.
const JsonValue* JsonValue::find(std::string_view key) const {
    const auto& members = asObject();
    for (auto member = members.rbegin(); member != members.rend(); ++member) {
        if (member->first == key) return &member->second;
    }
    return nullptr;
}

// Only the last repeat counts: {"a":1,"a":null} gives nullptr and does not fall back to 1.
const JsonValue* JsonValue::findPresent(std::string_view key) const {
    auto* value = find(key);
    return value && !value->isNull() ? value : nullptr;
}

// A member that is present but null is returned, not treated as missing.
const JsonValue& JsonValue::at(std::string_view key) const {
    if (auto* value = find(key)) return *value;
    throw JsonError(fmt::format("The member \"{}\" is missing.", key));
}

std::string JsonValue::dump() const {
    std::string out;
    dumpTo(out);
    return out;
}

// Appends to the caller's string, which keeps the partial text if a non-finite number throws
// midway; dump() loses nothing by this, as its string is local.
void JsonValue::dumpTo(std::string& out) const {
    switch (storage_.index()) {
        case 0: out += "null"; break;
        case 1: out += std::get<bool>(storage_) ? "true" : "false"; break;
        case 2: out += fmt::format("{}", std::get<std::int64_t>(storage_)); break;
        case 3: writeNumber(out, std::get<double>(storage_)); break;
        case 4: writeNumber(out, std::get<float>(storage_)); break;
        case 5: appendJsonString(out, std::get<std::string>(storage_)); break;
        case 6: {
            out += '[';
            // Empty before the first element and a comma afterwards, so no comma trails the last
            // one.
            const char* separator = "";
            for (const auto& value : std::get<Array>(storage_)) {
                out += separator;
                value.dumpTo(out);
                separator = ",";
            }
            out += ']';
            break;
        }
        default: {
            out += '{';
            const char* separator = "";
            for (const auto& [key, value] : std::get<Object>(storage_)) {
                out += separator;
                appendJsonString(out, key);
                out += ':';
                value.dumpTo(out);
                separator = ",";
            }
            out += '}';
        }
    }
}

std::string JsonValue::dumpPrettySorted() const { return dumpPrettySorted(PrettyOptions{}); }

std::string JsonValue::dumpPrettySorted(PrettyOptions options) const {
    std::string out;
    dumpPrettyTo(out, 0, options.spaceBeforeColon ? " : " : ": ");
    if (!options.escapeSlashes) return out;
    // A slash can stand only inside a string (never in a number, a literal or between
    // tokens), and the writer never escapes one itself, so every slash is a string's.
    std::string escaped;
    // Enough when there is no slash; each slash adds one byte, as a/b becomes a\/b.
    escaped.reserve(out.size());
    for (char c : out) {
        if (c == '/') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// The opening bracket goes where the text stands, children are indented for depth + 1 and the
// closing bracket for depth. For {"b":[1],"a":2}, a and b stand at two spaces, 1 at four, and the
// array's bracket closes at two.
void JsonValue::dumpPrettyTo(std::string& out, std::size_t depth, std::string_view colon) const {
    auto newline = [&](std::size_t level) {
        out += '\n';
        out.append(2 * level, ' ');
    };
    if (const auto* array = std::get_if<Array>(&storage_); array && !array->empty()) {
        out += '[';
        const char* separator = "";
        for (const auto& value : *array) {
            out += separator;
            newline(depth + 1);
            value.dumpPrettyTo(out, depth + 1, colon);
            separator = ",";
        }
        newline(depth);
        out += ']';
    } else if (const auto* object = std::get_if<Object>(&storage_); object && !object->empty()) {
        // Sorting pointers leaves the tree in its own member order and copies no strings.
        std::vector<const Member*> sorted;
        for (const auto& member : *object) sorted.push_back(&member);
        std::stable_sort(sorted.begin(), sorted.end(), [](const Member* a, const Member* b) { return a->first < b->first; });
        out += '{';
        const char* separator = "";
        for (const Member* member : sorted) {
            out += separator;
            newline(depth + 1);
            appendJsonString(out, member->first);
            out += colon;
            member->second.dumpPrettyTo(out, depth + 1, colon);
            separator = ",";
        }
        newline(depth);
        out += '}';
    } else {
        // Scalars and empty containers come here, so an empty array stays [] on its line.
        dumpTo(out);
    }
}

JsonValue JsonValue::parse(std::string_view text) {
    JsonBuilder builder;
    nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
    // Errors have already thrown by now, which is why the parser's boolean result goes unused. The
    // move is explicit because a member is not moved on return by itself.
    return std::move(builder.result);
}

// Must not be given a view into out itself, since appending may reallocate the buffer.
void appendJsonString(std::string& out, std::string_view text, JsonEscapes escapes) {
    out += '"';
    if (escapes == JsonEscapes::nonAscii) {
        // Ill-formed bytes read as U+FFFD.
        for (char32_t scalar : toScalars(text)) {
            if (scalar < 0x80) {
                appendAscii(out, static_cast<unsigned char>(scalar));
            } else if (scalar > 0xFFFF) {
                out += fmt::format("\\u{:04x}\\u{:04x}", unsigned(0xD800 + ((scalar - 0x10000) >> 10)),
                                   unsigned(0xDC00 + ((scalar - 0x10000) & 0x3FF)));
            } else {
                out += fmt::format("\\u{:04x}", unsigned(scalar));
            }
        }
        out += '"';
        return;
    }
    // Declared outside the branch because text may view it until the function ends.
    std::string repaired;
    if (!isValidUtf8(text)) {
        repaired = fromScalars(toScalars(text));  // ill-formed bytes become U+FFFD
        text = repaired;
    }
    // Runs of bytes that need no escape go in whole; DEL is one of them here.
    std::size_t run = 0;
    // run is the first byte not yet written. For a"b, the quote at 1 flushes a, writes \" and sets
    // run to 2; the append after the loop adds b. Bytes of multi-byte characters are 0x80 or
    // above, so they never split a run.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
        out.append(text, run, i - run);
        appendAscii(out, byte);
        run = i + 1;
    }
    out.append(text, run);
    out += '"';
}

}  // namespace platform
