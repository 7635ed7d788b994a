#pragma once
// The front-matter reader: a defined subset of YAML (block mappings and sequences, flow
// collections of scalars on one line, plain, quoted and block scalars, comments) read
// into a tree of values. Plain scalars resolve by the same Resolver the emitter quotes by,
// so what the emitter writes reads back as the same value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarnwick/store/note-timestamp.hpp"
#include "tarnwick/yaml/yaml-emitter.hpp"
#include "tarnwick/yaml/yaml-parse-error.hpp"

namespace tarnwick {

struct YAMLPairValue;

class YAMLValue {
public:
    enum class Kind : std::uint8_t { string, integer, floating, boolean, timestamp, sequence, mapping, null };

    YAMLValue();  // null

    static YAMLValue string(std::string text);
    // Decimal digits with a leading "-" when negative, of any length; zero is "0".
    static YAMLValue integer(std::string digits);
    static YAMLValue floating(double value);
    static YAMLValue boolean(bool value);
    static YAMLValue timestamp(NoteTimestamp value);
    static YAMLValue sequence(std::vector<YAMLValue> items);
    // Pairs in document order; duplicate keys are all kept.
    static YAMLValue mapping(std::vector<YAMLPairValue> pairs);
    static YAMLValue null();

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    // The payloads; asking for another kind's payload throws std::bad_variant_access.
    const std::string& text() const;  // string, or the digits of an integer
    double floating() const { return std::get<2>(value_); }
    bool boolean() const { return std::get<3>(value_); }
    const NoteTimestamp& timestamp() const { return std::get<4>(value_); }
    const std::vector<YAMLValue>& items() const { return std::get<5>(value_); }
    const std::vector<YAMLPairValue>& pairs() const { return std::get<6>(value_); }

    // On a mapping, the value of the last pair with this key; null pointer otherwise.
    const YAMLValue* operator[](std::string_view key) const;
    YAMLValue* operator[](std::string_view key);
    std::vector<YAMLValue>& items() { return std::get<5>(value_); }
    std::vector<YAMLPairValue>& pairs() { return std::get<6>(value_); }
    // The text of a string or the digits of an integer, moved out: a reader that is done
    // with the tree takes its texts instead of copying them. The value is left empty.
    std::string takeText();
    // The text of a string; none for every other kind.
    std::optional<std::string> stringValue() const;
    // Display text: the string itself, digits, pythonFloatRepr, "True"/"False", the
    // timestamp's isoformat with a blank, "None"; empty for collections.
    std::string pythonStr() const;
    bool isTruthy() const;
    // The node that writes this value back as it was read.
    YAMLNode reemitNode() const;

    // Structural; doubles compare numerically (a NaN equals nothing), timestamps by fields.
    bool operator==(const YAMLValue& other) const;

private:
    using Value = std::variant<std::string, std::string, double, bool, NoteTimestamp, std::vector<YAMLValue>,
                               std::vector<YAMLPairValue>, std::monostate>;
    explicit YAMLValue(Value value);

    Value value_;
};

struct YAMLPairValue {
    std::string key;
    YAMLValue value;

    bool operator==(const YAMLPairValue&) const = default;
};

namespace YAMLParse {

// The most collections, block or flow, that may be open at once.
inline constexpr int maxDepth = 512;

// The top-level mapping of the text (empty for a text of blank and comment lines).
// Throws YAMLParseError.
YAMLValue mapping(std::string_view text);

}  // namespace YAMLParse

}  // namespace tarnwick
