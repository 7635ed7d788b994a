#pragma once
// The front-matter writer: an ordered list of key/value pairs becomes block-style YAML,
// each scalar in the simplest style (plain, single-quoted, double-quoted) that reads back
// as the same value. Lines are never folded, however long.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnwick {

struct YAMLPair;

// The emitter's input value.
class YAMLNode {
public:
    enum class Kind : std::uint8_t { string, boolean, floating, plain, sequence, mapping, null };

    YAMLNode();  // null

    // Text written plain only when it reads back as this very string, else quoted.
    static YAMLNode string(std::string text);
    static YAMLNode boolean(bool value);
    // Written by pythonFloatRepr.
    static YAMLNode floating(double value);
    // Text meant to read back as whatever it spells (an integer, a timestamp, a value kept
    // as a person wrote it); only the style rules apply to it. Empty text writes nothing.
    static YAMLNode plain(std::string text);
    // A block sequence, or "[]" when empty.
    static YAMLNode sequence(std::vector<YAMLNode> items);
    // A block mapping in list order, duplicates included, or "{}" when empty.
    static YAMLNode mapping(std::vector<YAMLPair> pairs);
    static YAMLNode null();

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    // The payloads; asking for another kind's payload throws std::bad_variant_access.
    const std::string& text() const;  // string or plain
    bool boolean() const { return std::get<1>(value_); }
    double floating() const { return std::get<2>(value_); }
    const std::vector<YAMLNode>& items() const { return std::get<4>(value_); }
    const std::vector<YAMLPair>& pairs() const { return std::get<5>(value_); }

    // Structural; doubles compare numerically, so a NaN equals no node.
    bool operator==(const YAMLNode& other) const;

private:
    using Value = std::variant<std::string, bool, double, std::string, std::vector<YAMLNode>, std::vector<YAMLPair>,
                               std::monostate>;
    explicit YAMLNode(Value value);

    Value value_;
};

struct YAMLPair {
    std::string key;
    YAMLNode value;

    bool operator==(const YAMLPair&) const = default;
};

namespace YAMLEmit {

// The YAML text of the mapping, ending with exactly one line feed; "{}" for no pairs.
std::string document(const std::vector<YAMLPair>& pairs);
// True when the text, written as a plain scalar, reads back as this same string.
bool resolvesToString(std::string_view text);

}  // namespace YAMLEmit

}  // namespace tarnwick
