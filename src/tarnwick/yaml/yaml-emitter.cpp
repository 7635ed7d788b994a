/*
 * Writes a tree of YAMLNode values as block-style YAML text and builds the nodes themselves. For
 * each key and scalar, analyze inspects the characters and reports which quoting styles can carry
 * them, Resolver says whether the plain text would be read as something other than a string, and
 * the emitter then picks the first style that passes both. Collections recurse through emitNode,
 * with a stack of indents and two flags about the current line deciding where spaces and line
 * breaks go. ASCII text takes a path without decoding, and both paths have to reach the same
 * verdicts.
 */
#include "tarnwick/yaml/yaml-emitter.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "platform/unicode/unicode.hpp"
#include "tarnwick/yaml/python-float-repr.hpp"
#include "tarnwick/yaml/yaml-resolver.hpp"

namespace tarnwick {
namespace {

// A carriage return is not a break here: it counts as whitespace, and analyze treats it as a
// control character that forces double quotes.
bool isBreak(char32_t c) { return c == U'\n' || c == 0x85 || c == 0x2028 || c == 0x2029; }
bool isWhitespace(char32_t c) { return c == 0 || c == U'\t' || c == U'\r' || c == U' ' || isBreak(c); }

// An ASCII text is its own scalars: it is analysed and written as it is, without decoding.
bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Without the range test the narrowing cast would make U+0123 look like '#', which is 0x23.
bool isAnyOf(char32_t c, std::string_view ascii) { return c < 0x80 && ascii.find(static_cast<char>(c)) != std::string_view::npos; }

template <class Char>
bool startsWith(std::basic_string_view<Char> text, std::string_view ascii) {
    if (text.size() < ascii.size()) return false;
    for (std::size_t i = 0; i < ascii.size(); ++i) {
        if (char32_t(text[i]) != char32_t(ascii[i])) return false;
    }
    return true;
}

// What the characters alone permit, whatever type the text might resolve to. plainAllowed is never
// set without singleQuotedAllowed, and double quotes need no flag because they can carry every
// text.
struct ScalarAnalysis {
    bool isEmpty = false;
    bool hasLineBreaks = false;
    bool plainAllowed = false;
    bool singleQuotedAllowed = false;
};

// Text of scalars as std::u32string_view.
template <class Char>
ScalarAnalysis analyze(std::basic_string_view<Char> text) {
    const std::size_t n = text.size();
    if (n == 0) return {true, false, true, true};
    // At the start of a line these would be read as document markers.
    bool indicatorFound = startsWith(text, "---") || startsWith(text, "...");
    bool breakFound = false, specialFound = false, nextLineFound = false;
    bool startsWithSpace = false, startsWithBreak = false, endsWithSpace = false, endsWithBreak = false;
    bool spaceAfterBreak = false, breakAfterSpace = false, afterSpace = false, afterBreak = false;
    for (std::size_t i = 0; i < n; ++i) {
        const char32_t c = static_cast<char32_t>(text[i]);
        // Only an indicator character needs its neighbours.
        auto followedByWhitespace = [&] { return i == n - 1 || isWhitespace(static_cast<char32_t>(text[i + 1])); };
        if (i == 0) {
            if (isAnyOf(c, "#,[]{}&*!|>'\"%@`")) indicatorFound = true;
            // These three mean something only before whitespace or at the end: "-x" passes this
            // test, "- x" and a lone "-" do not.
            if ((c == U'?' || c == U':' || c == U'-') && followedByWhitespace()) indicatorFound = true;
        } else {
            // "a:b" can stay plain, but "a: b" and a trailing colon as in "a:" would read as a
            // key.
            if (c == U':' && followedByWhitespace()) indicatorFound = true;
            // A '#' after whitespace starts a comment, so "a #b" needs quotes and "a#b" does not.
            if (c == U'#' && isWhitespace(static_cast<char32_t>(text[i - 1]))) indicatorFound = true;
        }
        if (isBreak(c)) breakFound = true;
        if (c == 0x85) nextLineFound = true;
        // A tab falls in this range and is not printable by the test below, so any text with a tab
        // ends up double-quoted.
        if (c != U'\n' && (c < 0x20 || c > 0x7E)) {
            const bool printable = c == 0x85 || (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
                                   (c >= 0x10000 && c <= 0x10FFFE);
            // U+FEFF lies inside the printable range but is a byte order mark, so it is singled
            // out to be written as an escape.
            if (!printable || c == 0xFEFF) specialFound = true;
        }
        if (c == U' ') {
            if (i == 0) startsWithSpace = true;
            if (i == n - 1) endsWithSpace = true;
            // A reader strips spaces next to a line break inside single quotes, so a space on
            // either side of a break rules that style out.
            if (afterBreak) spaceAfterBreak = true;
            afterSpace = true;
            afterBreak = false;
        } else if (isBreak(c)) {
            if (i == 0) startsWithBreak = true;
            if (i == n - 1) endsWithBreak = true;
            if (afterSpace) breakAfterSpace = true;
            afterBreak = true;
            afterSpace = false;
        } else {
            afterSpace = afterBreak = false;
        }
    }
    ScalarAnalysis result;
    result.hasLineBreaks = breakFound;
    // U+0085 written raw inside single quotes reads back as a line break and folds to a
    // space, so such a text is double-quoted, where it is written as an escape.
    result.singleQuotedAllowed = !(spaceAfterBreak || breakAfterSpace || specialFound || nextLineFound);
    // Plain style is the strictest: a reader would trim spaces at either end, and a plain text has
    // to fit on one line.
    result.plainAllowed = !(startsWithSpace || startsWithBreak || endsWithSpace || endsWithBreak) &&
                          result.singleQuotedAllowed && !indicatorFound && !breakFound;
    return result;
}

// The same analysis of an ASCII text, by table: most bytes are letters and digits, which
// change nothing but end a run of spaces or breaks.
ScalarAnalysis analyze(std::string_view text) {
    const std::size_t n = text.size();
    if (n == 0) return {true, false, true, true};
    enum Byte : unsigned char { ordinary, space, lineBreak, colon, hash, control };
    // The table has 128 entries, so this overload may only be given text that passed isAscii.
    // Being a non-template, it is chosen over the template for a std::string_view; a rule changed
    // in one must be changed in the other.
    static constexpr auto classes = [] {
        std::array<Byte, 128> table{};
        for (int c = 0; c < 0x20; ++c) table[c] = control;
        table[0x7F] = control;
        table['\n'] = lineBreak;
        table[' '] = space;
        table[':'] = colon;
        table['#'] = hash;
        return table;
    }();
    auto isAsciiWhitespace = [](char c) { return c == 0 || c == '\t' || c == '\r' || c == ' ' || c == '\n'; };
    // The last byte counts as followed by whitespace, because a line break or other syntax comes
    // after the scalar.
    auto followedByWhitespace = [&](std::size_t i) { return i == n - 1 || isAsciiWhitespace(text[i + 1]); };

    const char first = text[0];
    bool indicatorFound = text.starts_with("---") || text.starts_with("...") ||
                          isAnyOf(static_cast<unsigned char>(first), "#,[]{}&*!|>'\"%@`") ||
                          ((first == '?' || first == ':' || first == '-') && followedByWhitespace(0));
    bool breakFound = false, specialFound = false, spaceAfterBreak = false, breakAfterSpace = false;
    Byte previous = ordinary;  // of the previous byte: space, lineBreak or ordinary
    for (std::size_t i = 0; i < n; ++i) {
        const Byte kind = classes[static_cast<unsigned char>(text[i])];
        switch (kind) {
            case ordinary: break;
            case space:
                if (previous == lineBreak) spaceAfterBreak = true;
                break;
            case lineBreak:
                breakFound = true;
                if (previous == space) breakAfterSpace = true;
                break;
            case colon:
                // Position 0 was already judged above, where a colon or '#' has its own rule.
                if (i > 0 && followedByWhitespace(i)) indicatorFound = true;
                break;
            case hash:
                if (i > 0 && isAsciiWhitespace(text[i - 1])) indicatorFound = true;
                break;
            case control: specialFound = true; break;
        }
        // Colons, hashes and control characters end a run just as letters do, so only directly
        // adjacent spaces and breaks are noticed.
        previous = kind == space || kind == lineBreak ? kind : ordinary;
    }
    const bool startsWithSpace = first == ' ', startsWithBreak = first == '\n';
    const bool endsWithSpace = text[n - 1] == ' ', endsWithBreak = text[n - 1] == '\n';
    ScalarAnalysis result;
    result.hasLineBreaks = breakFound;
    // No term for U+0085 is needed as in the template, since it cannot occur in ASCII.
    result.singleQuotedAllowed = !(spaceAfterBreak || breakAfterSpace || specialFound);
    result.plainAllowed = !(startsWithSpace || startsWithBreak || endsWithSpace || endsWithBreak) &&
                          result.singleQuotedAllowed && !indicatorFound && !breakFound;
    return result;
}

// The short escapes of double-quoted style; nullptr tells escaped to fall back to a numeric form.
const char* escapeReplacement(char32_t c) {
    switch (c) {
        case 0x00: return "\\0";
        case 0x07: return "\\a";
        case 0x08: return "\\b";
        case 0x09: return "\\t";
        case 0x0A: return "\\n";
        case 0x0B: return "\\v";
        case 0x0C: return "\\f";
        case 0x0D: return "\\r";
        case 0x1B: return "\\e";
        case 0x22: return "\\\"";
        case 0x5C: return "\\\\";
        case 0x85: return "\\N";
        case 0x2028: return "\\L";
        case 0x2029: return "\\P";
        default: return nullptr;
    }
}

std::string escaped(char32_t c) {
    if (const char* replacement = escapeReplacement(c)) return replacement;
    const auto code = static_cast<std::uint32_t>(c);
    if (c <= 0xFF) return fmt::format("\\x{:02X}", code);
    if (c <= 0xFFFF) return fmt::format("\\u{:04X}", code);
    return fmt::format("\\U{:08X}", code);
}

// Holds the text written so far and the state of the current line. Nothing resets that state and
// document moves the text out, so one emitter serves one document. Each push of an indent has to
// be matched by a pop before the method returns.
class Emitter {
public:
    std::string document(const std::vector<YAMLPair>& pairs) {
        if (!pairs.empty()) {
            emitBlockMapping(pairs);
        } else {
            emitNode(YAMLNode::mapping({}), false);
        }
        // All indents are popped by now, so the target is column 0, and this ends the last line
        // with its one line feed.
        writeIndent();
        return std::move(out_);
    }

private:
    // leadingSpace asks for a space unless whitespace_ says one is there already; the other two
    // become the new values of the emitter's flags once the text is written.
    struct Indicator {
        std::string_view text;
        bool leadingSpace;
        bool whitespaceAfter;
        bool indentionAfter;
    };
    static constexpr Indicator openBrace{"{", true, true, false};
    static constexpr Indicator openBracket{"[", true, true, false};
    static constexpr Indicator closeBrace{"}", false, false, false};
    static constexpr Indicator closeBracket{"]", false, false, false};
    // indentionAfter lets a nested collection start on the dash's own line, giving "- a: 1", while
    // whitespaceAfter stays false so that the content supplies the space.
    static constexpr Indicator sequenceEntry{"-", true, false, true};
    static constexpr Indicator keyColon{":", false, false, false};
    static constexpr Indicator openSingle{"'", true, false, false};
    static constexpr Indicator closeSingle{"'", false, false, false};
    static constexpr Indicator openDouble{"\"", true, false, false};
    static constexpr Indicator closeDouble{"\"", false, false, false};

    // Counts bytes as columns, which holds only for ASCII; other characters go through the
    // overload below.
    void write(std::string_view ascii) {
        out_ += ascii;
        column_ += ascii.size();
    }
    void write(char32_t scalar) {
        platform::appendUtf8(out_, scalar);
        ++column_;
    }

    void writeIndicator(const Indicator& indicator) {
        if (!whitespace_ && indicator.leadingSpace) write(" ");
        write(indicator.text);
        whitespace_ = indicator.whitespaceAfter;
        indention_ = indicator.indentionAfter;
    }

    void writeLineBreak(char32_t lineBreak = U'\n') {
        platform::appendUtf8(out_, lineBreak);
        column_ = 0;
        whitespace_ = indention_ = true;
    }

    void writeIndent() {
        // Outside any node there is no indent, which counts as column 0 here.
        const std::size_t target = static_cast<std::size_t>(indent_.value_or(0));
        // The line is kept only if it holds nothing but indentation or dashes and has not passed
        // the target. For a mapping inside a top-level sequence, the dash leaves column 1 with a
        // target of 2, so one space is added and the key follows on the same line; after a scalar,
        // indention_ is false and a new line starts.
        if (!indention_ || column_ > target || (column_ == target && !whitespace_)) writeLineBreak();
        if (column_ < target) {
            out_.append(target - column_, ' ');
            column_ = target;
            whitespace_ = true;
        }
    }

    // Sets the column for continuation lines of a scalar, which matters when a single-quoted text
    // contains line breaks: under a top-level key they are indented by 2.
    void pushForFlowOrScalar() {
        indents_.push_back(indent_);
        indent_ = indent_ ? *indent_ + 2 : 2;
    }
    // The outermost block gets indent 0, and each inner one two more unless noExtraIndent holds it
    // at its parent's column.
    void pushForBlock(bool noExtraIndent) {
        indents_.push_back(indent_);
        if (!indent_) {
            indent_ = 0;
        } else if (!noExtraIndent) {
            *indent_ += 2;
        }
    }
    void pop() {
        indent_ = indents_.back();
        indents_.pop_back();
    }

    void emitBlockMapping(const std::vector<YAMLPair>& pairs) {
        pushForBlock(false);
        for (const auto& pair : pairs) {
            writeIndent();
            writeKey(pair.key);
            // The colon sets no whitespace, so the value writes its own space. An empty plain
            // value writes none, and a nested block starts a new line, so neither leaves a
            // trailing space.
            writeIndicator(keyColon);
            emitNode(pair.value, true);
        }
        pop();
    }

    // After a key's colon indention_ is false, so the entries go on new lines. A sequence directly
    // inside a sequence does get two more columns and starts on the same line, as in "- - a".
    void emitBlockSequence(const std::vector<YAMLNode>& items, bool mappingContext) {
        // A sequence under a key starts its entries at the key's own column.
        pushForBlock(mappingContext && !indention_);
        for (const auto& item : items) {
            writeIndent();
            writeIndicator(sequenceEntry);
            emitNode(item, false);
        }
        pop();
    }

    void emitEmptyCollection(const Indicator& open, const Indicator& close) {
        writeIndicator(open);
        pushForFlowOrScalar();
        pop();
        writeIndicator(close);
    }

    void emitNode(const YAMLNode& node, bool mappingContext) {
        switch (node.kind()) {
            case YAMLNode::Kind::mapping:
                if (node.pairs().empty()) return emitEmptyCollection(openBrace, closeBrace);
                return emitBlockMapping(node.pairs());
            case YAMLNode::Kind::sequence:
                if (node.items().empty()) return emitEmptyCollection(openBracket, closeBracket);
                return emitBlockSequence(node.items(), mappingContext);
            case YAMLNode::Kind::string:
                // A string that Resolver would read as another type must not be plain, so it is
                // passed as not implicit and gets quotes.
                return emitScalar(node.text(), !Resolver::resolvesToNonString(node.text()));
            // This text may resolve to any type, so it is quoted only when its characters rule
            // plain style out.
            case YAMLNode::Kind::plain: return emitScalar(node.text(), true);
            case YAMLNode::Kind::boolean: return emitScalar(node.boolean() ? "true" : "false", true);
            case YAMLNode::Kind::floating: return emitScalar(pythonFloatRepr(node.floating()), true);
            case YAMLNode::Kind::null: return emitScalar("null", true);
        }
    }

    void emitScalar(std::string_view text, bool implicit) {
        pushForFlowOrScalar();
        if (isAscii(text)) {
            emitScalarOf(text, implicit);
        } else {
            // The view is used only within this one statement, so a temporary behind it lives
            // until the call returns.
            emitScalarOf(std::u32string_view(platform::toScalars(text)), implicit);
        }
        pop();
    }

    template <class Char>
    void emitScalarOf(std::basic_string_view<Char> scalars, bool implicit) {
        const ScalarAnalysis analysis = analyze(scalars);
        // Tried from simplest to most general. Double quotes come last because their escapes can
        // express any scalar, so there is always a style left.
        if (implicit && analysis.plainAllowed) {
            writePlain(scalars);
        } else if (analysis.singleQuotedAllowed) {
            writeSingleQuoted(scalars);
        } else {
            writeDoubleQuoted(scalars);
        }
    }

    void writeKey(std::string_view key) {
        const bool implicit = !Resolver::resolvesToNonString(key);
        if (isAscii(key)) {
            writeKeyOf(key, implicit);
        } else {
            writeKeyOf(std::u32string_view(platform::toScalars(key)), implicit);
        }
    }

    // A key always stays on one line.
    template <class Char>
    void writeKeyOf(std::basic_string_view<Char> scalars, bool implicit) {
        const ScalarAnalysis analysis = analyze(scalars);
        // An empty key must not be plain, since writePlain would write nothing and leave a bare
        // colon; it becomes '' instead.
        if (implicit && !analysis.isEmpty && !analysis.hasLineBreaks && analysis.plainAllowed) {
            writePlain(scalars);
        } else if (analysis.singleQuotedAllowed && !analysis.hasLineBreaks) {
            // A break inside single quotes would spread the key over several lines, so such a key
            // falls through to double quotes, where the break becomes \n.
            writeSingleQuoted(scalars);
        } else {
            writeDoubleQuoted(scalars);
        }
    }

    template <class Char>
    void writePlain(std::basic_string_view<Char> text) {
        // Returning before the space is written leaves "key:" with nothing after it.
        if (text.empty()) return;
        // Supplies the space after a colon or dash; after indentation whitespace_ is already true.
        if (!whitespace_) write(" ");
        whitespace_ = indention_ = false;
        // ASCII goes out in one append, while scalars are encoded one at a time so that each
        // counts as one column.
        if constexpr (std::is_same_v<Char, char>) {
            write(text);
        } else {
            for (char32_t c : text) write(c);
        }
    }

    template <class Char>
    void writeSingleQuoted(std::basic_string_view<Char> text) {
        writeIndicator(openSingle);
        for (std::size_t i = 0; i < text.size();) {
            // Inside single quotes a quote is written twice, so it's becomes 'it''s'.
            if (text[i] == U'\'') {
                write("''");
                ++i;
            } else if (isBreak(text[i])) {
                std::size_t end = i;
                while (end < text.size() && isBreak(text[end])) ++end;
                // A lone line break would fold to a space when read, so one more is written.
                if (text[i] == U'\n') writeLineBreak();
                // For "a", a line feed and "b" under a top-level key, the output is 'a, then an
                // empty line, then b' indented by two; the reader folds this back to one line
                // feed. Two line feeds in a row are written as three.
                for (std::size_t k = i; k < end; ++k) writeLineBreak(text[k]);
                // The reader drops this indentation again, which works only because analyze has
                // ruled out texts with a real space after a break.
                writeIndent();
                i = end;
            } else {
                write(static_cast<char32_t>(text[i++]));
            }
        }
        writeIndicator(closeSingle);
    }

    template <class Char>
    void writeDoubleQuoted(std::basic_string_view<Char> text) {
        writeIndicator(openDouble);
        for (const char32_t c : text) {
            // Line and paragraph separators are escaped too: raw, they would end the line
            // for the reader, and a key must stay on one line.
            const bool asIs = (c >= 0x20 && c <= 0x7E && c != U'"' && c != U'\\') ||
                              (c >= 0xA0 && c <= 0xD7FF && c != 0x2028 && c != 0x2029) ||
                              (c >= 0xE000 && c <= 0xFFFD && c != 0xFEFF);
            if (asIs) {
                write(c);
            } else {
                // Scalars above U+FFFF are in none of the ranges above, so an emoji is escaped
                // here although plain and single-quoted text carries it raw. Line feeds are
                // escaped as well, which keeps the whole scalar on one line.
                write(escaped(c));
            }
        }
        writeIndicator(closeDouble);
    }

    std::string out_;
    // Advanced by both write overloads and reset by writeLineBreak; text appended to out_ any
    // other way must adjust it too, as writeIndent does.
    std::size_t column_ = 0;  // in Unicode scalars
    bool whitespace_ = true;  // the next indicator needs no space before it
    bool indention_ = true;   // the current line holds nothing but indentation
    // Empty outside any node, which is not the same as 0: it makes the first block start at column
    // 0 instead of 2.
    std::optional<int> indent_;
    // The enclosing indents, innermost last, restored by pop.
    std::vector<std::optional<int>> indents_;
};

}  // namespace

// Out of line: the payload types are complete only here.
YAMLNode::YAMLNode() : value_(std::in_place_index<6>) {}
YAMLNode::YAMLNode(Value value) : value_(std::move(value)) {}
YAMLNode YAMLNode::null() { return YAMLNode(); }
// String and plain both hold a std::string, so alternatives are picked by index, not by type.
// kind() casts that same index to Kind, so the enum and the variant must keep the same order.
YAMLNode YAMLNode::string(std::string text) { return YAMLNode(Value(std::in_place_index<0>, std::move(text))); }
YAMLNode YAMLNode::boolean(bool value) { return YAMLNode(Value(std::in_place_index<1>, value)); }
YAMLNode YAMLNode::floating(double value) { return YAMLNode(Value(std::in_place_index<2>, value)); }
YAMLNode YAMLNode::plain(std::string text) { return YAMLNode(Value(std::in_place_index<3>, std::move(text))); }
YAMLNode YAMLNode::sequence(std::vector<YAMLNode> items) {
    return YAMLNode(Value(std::in_place_index<4>, std::move(items)));
}
YAMLNode YAMLNode::mapping(std::vector<YAMLPair> pairs) {
    return YAMLNode(Value(std::in_place_index<5>, std::move(pairs)));
}

// Only plain is told apart; any other kind asks for alternative 0, where std::get throws unless
// the node is a string.
const std::string& YAMLNode::text() const { return kind() == Kind::plain ? std::get<3>(value_) : std::get<0>(value_); }

// Variants compare their index first, so a string node and a plain node with the same text are not
// equal.
bool YAMLNode::operator==(const YAMLNode& other) const { return value_ == other.value_; }

namespace YAMLEmit {

std::string document(const std::vector<YAMLPair>& pairs) { return Emitter().document(pairs); }

// Asks the same Resolver test that emitNode and writeKey use, so the answer agrees with them on
// type; the character rules of analyze are not consulted.
bool resolvesToString(std::string_view text) { return !Resolver::resolvesToNonString(text); }

}  // namespace YAMLEmit

}  // namespace tarnwick
