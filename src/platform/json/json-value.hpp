#pragma once
// A JSON tree that keeps the order of object members. Parsing goes through
// nlohmann-json; writing is our own: compact (no spaces) with members in their order, or
// pretty-printed with sorted keys.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform {

// Malformed text, a value of the wrong kind, a missing member, or a number JSON cannot hold.
class JsonError : public std::exception {
public:
    explicit JsonError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

class JsonValue {
public:
    enum class Kind { null, boolean, integer, number, string, array, object };
    using Array = std::vector<JsonValue>;
    using Member = std::pair<std::string, JsonValue>;
    using Object = std::vector<Member>;

    JsonValue() = default;  // null
    static JsonValue boolean(bool value) { return JsonValue(value); }
    static JsonValue integer(std::int64_t value) { return JsonValue(value); }
    static JsonValue number(double value) { return JsonValue(value); }
    // A 32-bit float, written with the fewest digits that read back as that float.
    static JsonValue number(float value) { return JsonValue(value); }
    static JsonValue string(std::string value) { return JsonValue(std::move(value)); }
    static JsonValue array(Array values) { return JsonValue(std::move(values)); }
    static JsonValue object(Object members) { return JsonValue(std::move(members)); }

    Kind kind() const;
    bool isNull() const { return kind() == Kind::null; }

    // Each throws JsonError when the value is of another kind. Numbers read as any
    // numeric type; an integer also reads from a whole-valued number in range.
    bool asBool() const;
    std::int64_t asInt64() const;
    double asDouble() const;
    float asFloat() const;
    const std::string& asString() const;
    const Array& asArray() const;
    const Object& asObject() const;

    // The member with this key (the last one, if the text repeated it), or nullptr.
    // Throws JsonError when this is not an object.
    const JsonValue* find(std::string_view key) const;
    // The same, also nullptr when the member is null: how optional fields read.
    const JsonValue* findPresent(std::string_view key) const;
    // The same as find(), throwing JsonError when the member is missing.
    const JsonValue& at(std::string_view key) const;

    // Throws JsonError for a number that is not finite.
    std::string dump() const;
    // Every member and element on a line of its own, indented by two spaces per level,
    // "key": value, the members of every object in ascending byte order of their keys
    // (repeated keys keep their order); empty containers as [] and {}; no final line feed.
    // Throws JsonError for a number that is not finite.
    std::string dumpPrettySorted() const;
    // The same with the spelling some readers expect of the pretty form.
    struct PrettyOptions {
        bool spaceBeforeColon = false;  // "key" : value
        bool escapeSlashes = false;     // "/" written as "\/"
    };
    std::string dumpPrettySorted(PrettyOptions options) const;
    // Throws JsonError for text that is not one JSON value, or that nests too deeply.
    static JsonValue parse(std::string_view text);

private:
    using Storage = std::variant<std::nullptr_t, bool, std::int64_t, double, float, std::string, Array, Object>;
    template <class T>
    explicit JsonValue(T value) : storage_(std::move(value)) {}
    void dumpTo(std::string& out) const;
    void dumpPrettyTo(std::string& out, std::size_t depth, std::string_view colon) const;

    Storage storage_ = nullptr;
    friend class JsonBuilder;
};

// What a JSON string escapes besides quotes, backslashes and control characters (those as
// \u00xx where they have no short form): nothing, or every character past '~' as well
// (\uXXXX, a UTF-16 pair above U+FFFF).
enum class JsonEscapes { controls, nonAscii };

// Appends text as a JSON string; ill-formed UTF-8 becomes U+FFFD.
void appendJsonString(std::string& out, std::string_view text, JsonEscapes escapes = JsonEscapes::controls);

}  // namespace platform
