/*
 * Turns program text into the syntax tree by recursive descent, in one forward pass without
 * backtracking. The lexer cuts tokens as views of the source, and the parser keeps two of them,
 * enough to tell apart every form it has to choose between. A grammar method starts with its
 * construct at current() and consumes it whole, so that the next method finds its own first token
 * there. A literal's type is read before its value and decides how the value is read and checked.
 * Faults leave as exceptions carrying a line and column, with one type for malformed text and
 * another for a program version or type that is not supported.
 */
#include "platform/ml/mil/mil-parser.hpp"

#include <algorithm>
#include <bit>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/ml/float16.hpp"

namespace platform::mil {
namespace {

enum class TokenKind : std::uint8_t { end, identifier, integer, floating, string, punctuation };

// A view into the source text, so it is valid only while that text lives. For a string, text is
// what stands between the quotes with its escapes still in place, and unescape() resolves them
// later. The line and column are those of the token's first character, for a string its opening
// quote.
struct Token {
    TokenKind kind = TokenKind::end;
    std::string_view text{};
    std::uint32_t line = 1;
    std::uint32_t column = 1;
};

// These tests compare plain ASCII ranges instead of calling the <cctype> functions, so the locale
// has no say and a negative char (a byte above 0x7f) is simply no match.
bool isIdentifierStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isIdentifierPart(char c) { return isIdentifierStart(c) || (c >= '0' && c <= '9'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// What a token looks like in an error message.
std::string describe(const Token& token) {
    switch (token.kind) {
        case TokenKind::end: return "the end of the file";
        // Cut to 40 bytes, so that a long string value does not fill the error message.
        case TokenKind::string: return fmt::format("\"{}\"", token.text.size() > 40 ? std::string(token.text.substr(0, 40)) + "..." : std::string(token.text));
        default: return fmt::format("'{}'", token.text.size() > 40 ? std::string(token.text.substr(0, 40)) + "..." : std::string(token.text));
    }
}

// Cuts the text into tokens on demand. It knows no keywords: words such as program, tensor, true
// or BLOBFILE all come out as identifiers, and the parser decides by their text.
class MilLexer {
public:
    MilLexer(std::string_view text, std::string_view file) : text_(text), file_(file) {}

    [[noreturn]] void fail(std::uint32_t line, std::uint32_t column, const std::string& message) const {
        throw MilSyntaxError(std::string(file_), line, column, message);
    }

    // Decides the kind from the first character, and for '-' from the one after it as well: a
    // digit, 'i' or 'n' begins a number, '>' makes the arrow, anything else is an error. An
    // unsigned inf or nan therefore comes out as an identifier while -inf is a floating token, and
    // scalar() has to accept both.
    Token next() {
        skipSpace();
        Token token{.line = line_, .column = column()};
        // At the end of the text this returns an end token on every further call, which lets the
        // parser refill its lookahead past the last real token.
        if (position_ >= text_.size()) return token;
        const std::size_t start = position_;
        const char c = text_[position_];
        if (isIdentifierStart(c)) {
            while (position_ < text_.size() && isIdentifierPart(text_[position_])) ++position_;
            token.kind = TokenKind::identifier;
        } else if (isDigit(c) || (c == '-' && position_ + 1 < text_.size() &&
                                  (isDigit(text_[position_ + 1]) || text_[position_ + 1] == 'i' || text_[position_ + 1] == 'n'))) {
            token.kind = number();
        } else if (c == '"') {
            token.kind = TokenKind::string;
            ++position_;
            while (true) {
                if (position_ >= text_.size()) fail(token.line, token.column, "a string is not closed before the end of the file");
                const char s = text_[position_];
                if (s == '\n') fail(token.line, token.column, "a string is not closed before the end of its line");
                if (s == '"') break;
                position_ += s == '\\' && position_ + 1 < text_.size() && text_[position_ + 1] != '\n' ? 2 : 1;
            }
            // The views start after the opening quote and stop before the closing one. This branch
            // returns by itself because the shared ending below would include the quotes.
            token.text = text_.substr(start + 1, position_ - start - 1);
            ++position_;
            return token;
        } else if (c == '-' && position_ + 1 < text_.size() && text_[position_ + 1] == '>') {
            position_ += 2;
            token.kind = TokenKind::punctuation;
        } else if (std::string_view("()[]{}<>,=;?").find(c) != std::string_view::npos) {
            // One character per token, so the ">>" that ends state<tensor<...>> arrives as two
            // closings, one for each type.
            ++position_;
            token.kind = TokenKind::punctuation;
        } else {
            // A byte outside printable ASCII is shown as hex, which keeps a piece of a multi-byte
            // character out of the message. The casts matter where char is signed: such a byte
            // would otherwise be negative.
            const auto shown = static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f
                                   ? fmt::format("'{}'", c)
                                   : fmt::format("the byte 0x{:02X}", static_cast<unsigned char>(c));
            fail(token.line, token.column, fmt::format("unexpected {}", shown));
        }
        token.text = text_.substr(start, position_ - start);
        return token;
    }

private:
    // Counted in bytes from 1, so a tab is one column and a multi-byte character is several.
    std::uint32_t column() const { return static_cast<std::uint32_t>(position_ - lineStart_ + 1); }

    void skipSpace() {
        while (position_ < text_.size()) {
            const char c = text_[position_];
            if (c == '\n') {
                ++line_;
                // The line start is the position after the newline, which gives the first
                // character of the new line column 1. A '\r' counts as a blank, so lines ending in
                // "\r\n" are numbered the same.
                lineStart_ = ++position_;
            } else if (c == ' ' || c == '\t' || c == '\r') {
                ++position_;
            } else {
                return;
            }
        }
    }

    // Moves past a number and tells whether it is an integer or floating; the value is worked out
    // later by whoever needs it. An integer token is an optional '-' and decimal digits and
    // nothing else, on which the from_chars calls for sizes and integer values rely.
    TokenKind number() {
        if (text_[position_] == '-') ++position_;
        // Reads as '\0' past the end of the text. That is neither a digit nor part of an
        // identifier, so the loops below stop there without bounds checks of their own.
        auto at = [&](std::size_t k) { return position_ + k < text_.size() ? text_[position_ + k] : '\0'; };
        // Only reached after a '-', since next() takes an unsigned word as an identifier. Any word
        // is consumed here, and parseFloat() turns down those other than inf, infinity and nan.
        if (isIdentifierStart(at(0))) {  // inf, nan
            while (isIdentifierPart(at(0))) ++position_;
            return TokenKind::floating;
        }
        bool floating = false;
        // Hexadecimal is floating even without a point or exponent, so 0x10 is refused where an
        // integer is expected. It is handled before the decimal form because 'e' is a digit here
        // and 'p' marks the exponent.
        if (at(0) == '0' && (at(1) == 'x' || at(1) == 'X')) {
            position_ += 2;
            floating = true;
            while (isHexDigit(at(0)) || at(0) == '.') ++position_;
            if (at(0) == 'p' || at(0) == 'P') {
                ++position_;
                if (at(0) == '+' || at(0) == '-') ++position_;
                while (isDigit(at(0))) ++position_;
            }
            return TokenKind::floating;
        }
        while (isDigit(at(0))) ++position_;
        if (at(0) == '.') {
            floating = true;
            ++position_;
            while (isDigit(at(0))) ++position_;
        }
        // The exponent is taken only when a digit really follows: "1e-5" is one token, while "1e"
        // gives the integer 1 and then the identifier e.
        if ((at(0) == 'e' || at(0) == 'E') && (isDigit(at(1)) || ((at(1) == '+' || at(1) == '-') && isDigit(at(2))))) {
            floating = true;
            // Skips the 'e' and the character after it, a sign or the first digit. In "2e10" that
            // passes "e1" and leaves the loop the 0.
            position_ += 2;
            while (isDigit(at(0))) ++position_;
        }
        return floating ? TokenKind::floating : TokenKind::integer;
    }

    std::string_view text_;
    std::string_view file_;
    std::size_t position_ = 0;
    std::size_t lineStart_ = 0;
    std::uint32_t line_ = 1;
};

// The number of a float token: C99 hexadecimal, decimal, inf or nan, independent of the
// locale.
std::optional<double> parseFloat(std::string_view text) {
    bool negative = false;
    // The sign comes off first and is put back at the end, so that the test for "0x" sees the
    // prefix of a negative number too. Negating at the end also turns "-0" into a negative zero.
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    double value = 0;
    if (text == "inf" || text == "infinity") {
        value = std::numeric_limits<double>::infinity();
    } else if (text == "nan") {
        value = std::numeric_limits<double>::quiet_NaN();
    } else {
        auto format = std::chars_format::general;
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            // from_chars reads hexadecimal digits without their prefix, so it is dropped here:
            // "0x1.8p1" is handed on as "1.8p1" and gives 1.5 * 2 = 3.
            text.remove_prefix(2);
            format = std::chars_format::hex;
        }
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, format);
        // Out of range: from_chars leaves the value, the format's meaning is its overflow.
        if (error == std::errc::result_out_of_range) {
            // The sign is already gone, so a '-' found here belongs to the exponent: "1e-400" is
            // too small and becomes 0, "1e400" is too large and becomes infinity.
            value = text.find_first_of("pPeE") != std::string_view::npos && text.find("-", 1) != std::string_view::npos
                        ? 0.0
                        : std::numeric_limits<double>::infinity();
        } else if (error != std::errc() || end != text.data() + text.size()) {
            return std::nullopt;
        }
    }
    return negative ? -value : value;
}

// The grammar, one method per construct. Depth is passed by value from method to method and counts
// how far types, blocks, tensor dimensions and compound values are nested. Tokens that are needed
// after a take() are copied first, because current() refers to the lookahead slot that take()
// overwrites.
class MilParser {
public:
    MilParser(std::string_view text, std::string_view file, const MilParseLimits& limits)
        : lexer_(text, file), file_(file), limits_(limits) {
        // Both slots are filled before any method runs, so the constructor itself throws when one
        // of the first two tokens is malformed.
        for (auto& token : lookahead_) token = lexer_.next();
    }

    MilLiteral standaloneLiteral() {
        if (!startsLiteral()) fail(current(), fmt::format("expected a literal, found {}", describe(current())));
        MilLiteral result = literal(0);
        if (current().kind != TokenKind::end) fail(current(), fmt::format("expected the end after the literal, found {}", describe(current())));
        return result;
    }

    MilProgram program() {
        MilProgram result;
        expectWord("program");
        expect("(", "after 'program'");
        // Either kind may come: "1" is an integer token and "1.0" a floating one. The version is
        // kept as its text, so 1.1 and 1.10 stay distinct.
        const Token version = take();
        if (version.kind != TokenKind::floating && version.kind != TokenKind::integer) {
            fail(version, fmt::format("expected the program version, found {}", describe(version)));
        }
        result.version = std::string(version.text);
        // Testing for "1." with the point keeps 10 or 11.0 from passing as a 1.x version. The
        // check stands before the body is parsed, so that a program of another version is reported
        // as unsupported and not as a syntax error somewhere in its statements.
        if (result.version.substr(0, 2) != "1." && result.version != "1") {
            throw MilUnsupportedError(std::string(file_), version.line, version.column,
                                      fmt::format("program version {} is not supported (only 1.x)", result.version));
        }
        expect(")", "after the program version");
        if (is("[")) result.attributes = attributes(0);
        expect("{", "to open the program");
        while (!is("}")) {
            if (current().kind == TokenKind::end) fail(current(), "expected 'func' or '}', found the end of the file");
            result.functions.push_back(function());
        }
        take();
        if (current().kind != TokenKind::end) fail(current(), fmt::format("expected the end of the file after the program, found {}", describe(current())));
        return result;
    }

private:
    const Token& current() const { return lookahead_[0]; }
    const Token& peek() const { return lookahead_[1]; }

    // The lexer runs two tokens ahead of the grammar. An unexpected character is therefore
    // reported when it enters the lookahead, even if the grammar would have objected to an earlier
    // token.
    Token take() {
        Token token = lookahead_[0];
        lookahead_[0] = lookahead_[1];
        lookahead_[1] = lexer_.next();
        return token;
    }

    [[noreturn]] void fail(const Token& at, const std::string& message) const { lexer_.fail(at.line, at.column, message); }

    bool is(std::string_view punctuation) const { return current().kind == TokenKind::punctuation && current().text == punctuation; }

    void expect(std::string_view punctuation, std::string_view context) {
        if (!is(punctuation)) fail(current(), fmt::format("expected '{}' {}, found {}", punctuation, context, describe(current())));
        take();
    }

    void expectWord(std::string_view word) {
        if (current().kind != TokenKind::identifier || current().text != word) {
            fail(current(), fmt::format("expected '{}', found {}", word, describe(current())));
        }
        take();
    }

    std::string identifier(std::string_view what) {
        if (current().kind != TokenKind::identifier) fail(current(), fmt::format("expected {}, found {}", what, describe(current())));
        return std::string(take().text);
    }

    // Raises the caller's own copy of the depth, so nothing has to lower it again when the
    // construct ends, and siblings start from the same level. Exactly limits_.depth levels are
    // accepted, and the next one fails at the given token.
    void enter(int& depth, const Token& at) const {
        if (++depth > limits_.depth) fail(at, fmt::format("nesting is deeper than {} levels", limits_.depth));
    }

    static SourcePosition position(const Token& token) { return {token.line, token.column}; }

    // Reads func name<opset>(parameters), optional attributes and the body. The parameters, the
    // attributes and the body each start again from depth 0.
    MilFunction function() {
        MilFunction result;
        result.position = position(current());
        expectWord("func");
        result.name = identifier("a function name");
        expect("<", "before the function's opset");
        result.opset = identifier("the function's opset");
        expect(">", "after the function's opset");
        expect("(", "before the function's parameters");
        if (!is(")")) {
            while (true) {
                result.parameters.push_back(namedType(0));
                if (is(")")) break;
                expect(",", "or ')' after a parameter");
            }
        }
        // Takes the ')' for both cases, an empty list and one the loop left at its closing token;
        // the other lists of the grammar end the same way.
        take();
        if (is("[")) result.attributes = attributes(0);
        result.body = body(0);
        if (is(";")) take();
        return result;
    }

    // Reads the statements and then the names after the arrow. At least one output is required:
    // "-> ()" fails because a name is expected at the ')'. Names are only recorded, with no check
    // that anything defines them.
    MilBlock body(int depth) {
        MilBlock block;
        block.position = position(current());
        expect("{", "to open a body");
        while (!is("}")) {
            if (current().kind == TokenKind::end) fail(current(), "expected a statement or '}', found the end of the file");
            block.statements.push_back(statement(depth));
        }
        take();
        expect("->", "after a body");
        expect("(", "before the body's outputs");
        while (true) {
            block.outputs.push_back(identifier("an output name"));
            if (is(")")) break;
            expect(",", "or ')' after an output name");
        }
        take();
        return block;
    }

    MilNamedType namedType(int depth) {
        MilNamedType result;
        result.position = position(current());
        result.type = type(depth);
        result.name = identifier("a value name after its type");
        return result;
    }

    MilStatement statement(int depth) {
        MilStatement result;
        result.position = position(current());
        // A statement with outputs starts with a type, which is followed by '<' (tensor<...> x) or
        // by a name (int32 x). An identifier directly before '(' can thus only be the op of a
        // statement that has no outputs. This is one of the places that need the second lookahead
        // token.
        const bool withoutOutputs = current().kind == TokenKind::identifier && peek().kind == TokenKind::punctuation && peek().text == "(";
        if (!withoutOutputs) {
            while (true) {
                result.outputs.push_back(namedType(depth));
                if (is("=")) break;
                expect(",", "or '=' after an output");
            }
            take();
        }
        result.op = identifier("an op name");
        expect("(", "after the op name");
        if (!is(")")) {
            while (true) {
                MilArgument argument;
                argument.position = position(current());
                argument.name = identifier("an argument name");
                expect("=", "after the argument name");
                argument.operand = operand(depth);
                result.arguments.push_back(std::move(argument));
                if (is(")")) break;
                expect(",", "or ')' after argument");
            }
        }
        take();
        if (is("[")) result.attributes = attributes(depth);
        while (is("(")) {
            // A fresh copy for each block, so the second block of a statement is as deep as the
            // first and not one level deeper. Blocks follow one another without a comma, up to the
            // ';'.
            int nested = depth;
            enter(nested, current());
            result.blocks.push_back(block(nested));
        }
        expect(";", "after the statement");
        return result;
    }

    MilBlock block(int depth) {
        const Token open = current();
        expect("(", "before a block's parameters");
        std::vector<MilNamedType> parameters;
        if (!is(")")) {
            while (true) {
                parameters.push_back(namedType(depth));
                if (is(")")) break;
                expect(",", "or ')' after a block parameter");
            }
        }
        take();
        MilBlock result = body(depth);
        result.parameters = std::move(parameters);
        // Replaces the position body() set, so that a nested block is reported at the '(' of its
        // parameters and not at its brace.
        result.position = position(open);
        return result;
    }

    // A literal starts with a type: a type constructor or a data type name followed by
    // '<' or '('.
    bool startsLiteral() const {
        if (current().kind != TokenKind::identifier || peek().kind != TokenKind::punctuation) return false;
        // With '<' any name will do, so an unknown type constructor gets as far as type() and is
        // reported there as unsupported. With '(' the name has to be a data type, as in int32(5).
        // A value name is followed by ',' or ')' and matches neither.
        return peek().text == "<" || (peek().text == "(" && milTypeFromName(current().text));
    }

    // Reads a name, a literal, or a parenthesised tuple of these. A tuple needs at least one item
    // and cannot hold another tuple, since a '(' in place of an item fails as a missing name.
    MilOperand operand(int depth) {
        MilOperand result;
        if (is("(")) {
            result.kind = MilOperand::Kind::tuple;
            take();
            while (true) {
                if (startsLiteral()) {
                    result.items.push_back({.kind = MilOperand::Kind::literal, .literal = {literal(depth)}});
                } else {
                    result.items.push_back({.kind = MilOperand::Kind::name, .name = identifier("a value name or literal in a tuple")});
                }
                if (is(")")) break;
                expect(",", "or ')' in a tuple");
            }
            take();
        } else if (startsLiteral()) {
            result.kind = MilOperand::Kind::literal;
            result.literal.push_back(literal(depth));
        } else {
            result.name = identifier("a value name or literal");
        }
        return result;
    }

    std::vector<MilAttribute> attributes(int depth) {
        std::vector<MilAttribute> result;
        expect("[", "before attributes");
        while (true) {
            MilAttribute attribute;
            attribute.name = identifier("an attribute name");
            expect("=", "after the attribute name");
            if (!startsLiteral()) fail(current(), fmt::format("expected a literal for the attribute {}, found {}", attribute.name, describe(current())));
            attribute.value = literal(depth);
            result.push_back(std::move(attribute));
            if (is("]")) break;
            expect(",", "or ']' after an attribute");
        }
        take();
        return result;
    }

    // Reads a type together with its element types. Depth is this call's own copy, so entering
    // once here puts every element type one level below.
    MilType type(int depth) {
        enter(depth, current());
        const Token start = current();
        const std::string name = identifier("a type");
        if (name == "tensor") {
            expect("<", "after 'tensor'");
            const Token element = current();
            const auto dataType = milTypeFromName(identifier("an element type"));
            if (!dataType) fail(element, fmt::format("expected an element type, found {}", describe(element)));
            expect(",", "after the element type");
            expect("[", "before the dimensions");
            std::vector<MilDim> shape;
            // An empty pair of brackets is a tensor of rank 0, whose value is a single scalar
            // without brackets.
            if (!is("]")) {
                while (true) {
                    const Token dim = take();
                    if (dim.kind == TokenKind::integer) {
                        std::int64_t size = 0;
                        const auto [end, error] = std::from_chars(dim.text.data(), dim.text.data() + dim.text.size(), size);
                        // The lexer joins a '-' to its digits, so "-3" gets here as an integer and
                        // has to be refused by value. A size beyond int64 shows up as an error of
                        // from_chars.
                        if (error != std::errc() || end != dim.text.data() + dim.text.size() || size < 0) {
                            fail(dim, fmt::format("expected a dimension, found {}", describe(dim)));
                        }
                        shape.push_back({.size = size});
                    } else if (dim.kind == TokenKind::punctuation && dim.text == "?") {
                        // Neither a size nor a symbol: the dimension is open. A name in this place
                        // is kept as a symbol instead.
                        shape.push_back({});
                    } else if (dim.kind == TokenKind::identifier) {
                        shape.push_back({.symbol = std::string(dim.text)});
                    } else {
                        fail(dim, fmt::format("expected a dimension, found {}", describe(dim)));
                    }
                    if (is("]")) break;
                    expect(",", "or ']' after a dimension");
                }
            }
            take();
            expect(">", "after the dimensions");
            return MilType::tensor(*dataType, std::move(shape));
        }
        if (auto dataType = milTypeFromName(name)) return MilType::scalar(*dataType);
        MilType result;
        if (name == "state") {
            result.kind = MilType::Kind::state;
            expect("<", "after 'state'");
            result.elements.push_back(type(depth));
        } else if (name == "list") {
            result.kind = MilType::Kind::list;
            expect("<", "after 'list'");
            result.elements.push_back(type(depth));
            expect(",", "after the list's element type");
            const Token length = take();
            if (length.kind == TokenKind::integer) {
                std::int64_t size = 0;
                const auto [end, error] = std::from_chars(length.text.data(), length.text.data() + length.text.size(), size);
                if (error != std::errc() || size < 0) fail(length, fmt::format("expected a list length, found {}", describe(length)));
                // Set only for a number. With '?' the length stays unset and value() accepts a
                // list of any length.
                result.listLength = size;
            } else if (!(length.kind == TokenKind::punctuation && length.text == "?")) {
                fail(length, fmt::format("expected a list length or '?', found {}", describe(length)));
            }
        } else if (name == "tuple") {
            result.kind = MilType::Kind::tuple;
            expect("<", "after 'tuple'");
            if (!is(">")) {
                while (true) {
                    result.elements.push_back(type(depth));
                    if (is(">")) break;
                    expect(",", "or '>' after a tuple's element type");
                }
            }
        } else if (name == "dict") {
            result.kind = MilType::Kind::dict;
            expect("<", "after 'dict'");
            result.elements.push_back(type(depth));
            expect(",", "after the dictionary's key type");
            result.elements.push_back(type(depth));
        } else {
            // Uses the token copied at the start, since the name has been consumed and current()
            // is already past it.
            throw MilUnsupportedError(std::string(file_), start.line, start.column, fmt::format("the type '{}' is not supported", name));
        }
        expect(">", "to close the type");
        return result;
    }

    // Reads type(value). BLOBFILE can be told from an inline value by its text alone, because the
    // only words a value may start with are true, false, inf and nan.
    MilLiteral literal(int depth) {
        MilLiteral result;
        result.type = type(depth);
        expect("(", "before the literal's value");
        if (current().kind == TokenKind::identifier && current().text == "BLOBFILE") {
            blob(result, depth);
        } else {
            value(result, depth);
        }
        expect(")", "after the literal's value");
        return result;
    }

    // Reads BLOBFILE(path = ..., offset = ...), in either order. Both parameters are full literals
    // with types of their own. The literal keeps only the path and offset, and no data is read
    // here.
    void blob(MilLiteral& result, int depth) {
        const Token at = take();
        if (result.type.kind != MilType::Kind::tensor || result.type.dataType == MilDataType::string || result.type.dataType == MilDataType::boolean) {
            fail(at, "a BLOBFILE value needs a numeric tensor type");
        }
        for (const auto& dim : result.type.shape) {
            // An inline value can supply a size left open by counting its elements; a blob has no
            // elements in the text to count, so its type must give every size.
            if (!dim.known()) fail(at, "a BLOBFILE value needs a tensor type with every size given");
            result.shape.push_back(dim.size);
        }
        result.kind = MilLiteral::Kind::blob;
        expect("(", "after BLOBFILE");
        bool hasPath = false, hasOffset = false;
        while (true) {
            const Token key = current();
            const std::string name = identifier("'path' or 'offset'");
            expect("=", "after the BLOBFILE parameter");
            MilLiteral parameter = literal(depth);
            // An empty shape with exactly one string means a scalar: a tensor of one element has
            // the shape {1} and is refused. The offset is tested the same way.
            if (name == "path" && parameter.type.dataType == MilDataType::string && parameter.strings.size() == 1 && parameter.shape.empty()) {
                result.blobPath = parameter.strings.front();
                hasPath = true;
            } else if (name == "offset" && isIntegerType(parameter.type.dataType) && parameter.integers.size() == 1 && parameter.shape.empty()) {
                // scalar() stores a uint64 in a signed integer with its bits unchanged, and this
                // cast brings back the number that was written.
                result.blobOffset = static_cast<std::uint64_t>(parameter.integers.front());
                hasOffset = true;
            } else {
                fail(key, fmt::format("expected BLOBFILE's path (a string) or offset (an integer), found {}", describe(key)));
            }
            if (is(")")) break;
            expect(",", "or ')' after a BLOBFILE parameter");
        }
        if (!hasPath || !hasOffset) fail(current(), "BLOBFILE needs both a path and an offset");
        take();
    }

    // A value of the literal's type, read into it.
    void value(MilLiteral& result, int depth) {
        const MilType& type = result.type;
        switch (type.kind) {
            case MilType::Kind::tensor: {
                result.kind = MilLiteral::Kind::tensor;
                // -1 marks a size the type leaves open. tensorValue() replaces it by the count of
                // the first list that closes at that level, and later lists there must match. For
                // [?, 2] and [[1, 2], [3, 4]] the shape starts as {-1, 2}, both inner lists count
                // 2, and the outer list then makes it {2, 2}.
                result.shape.assign(type.shape.size(), -1);
                for (std::size_t d = 0; d < type.shape.size(); ++d) {
                    if (type.shape[d].known()) result.shape[d] = type.shape[d].size;
                }
                tensorValue(result, 0, depth);
                // A dimension of an empty value below a size 0 stays unresolved: it holds nothing.
                for (auto& size : result.shape) {
                    // The value [] of the type [?, ?] sets the first size to 0 and never reaches
                    // the second, so {0, -1} becomes {0, 0}.
                    if (size < 0) size = 0;
                }
                return;
            }
            case MilType::Kind::tuple: {
                result.kind = MilLiteral::Kind::tuple;
                enter(depth, current());
                expect("(", "to open a tuple value");
                // The type fixes how many values there are, so a missing value fails at its comma
                // and a surplus one at the closing parenthesis.
                for (std::size_t k = 0; k < type.elements.size(); ++k) {
                    if (k > 0) expect(",", "between tuple values");
                    MilLiteral element{.type = type.elements[k]};
                    value(element, depth);
                    result.elements.push_back(std::move(element));
                }
                expect(")", fmt::format("after the {} values of the tuple", type.elements.size()));
                return;
            }
            case MilType::Kind::list: {
                result.kind = MilLiteral::Kind::list;
                enter(depth, current());
                const Token open = current();
                expect("[", "to open a list value");
                while (!is("]")) {
                    if (!result.elements.empty()) expect(",", "or ']' after a list value");
                    MilLiteral element{.type = type.elements[0]};
                    value(element, depth);
                    result.elements.push_back(std::move(element));
                }
                take();
                // Can only be compared once the list is closed, so the error points back at the
                // opening bracket.
                if (type.listLength && static_cast<std::size_t>(*type.listLength) != result.elements.size()) {
                    fail(open, fmt::format("the list holds {} values, its type declares {}", result.elements.size(), *type.listLength));
                }
                return;
            }
            case MilType::Kind::dict: {
                result.kind = MilLiteral::Kind::dict;
                enter(depth, current());
                expect("{", "to open a dictionary value");
                while (!is("}")) {
                    if (!result.elements.empty()) expect(",", "or '}' after a dictionary entry");
                    expect("{", "to open a dictionary entry");
                    MilLiteral key{.type = type.elements[0]};
                    value(key, depth);
                    expect(",", "after a dictionary key");
                    MilLiteral entry{.type = type.elements[1]};
                    value(entry, depth);
                    expect("}", "to close a dictionary entry");
                    // Keys and values lie alternately in one list: entry i has its key at 2 * i
                    // and its value at 2 * i + 1. They are added only when the entry is complete,
                    // in the order of the text, and a repeated key is kept.
                    result.elements.push_back(std::move(key));
                    result.elements.push_back(std::move(entry));
                }
                take();
                return;
            }
            case MilType::Kind::state: fail(current(), "a state has no literal value");
        }
    }

    // The nested lists of a tensor value from dimension d on.
    void tensorValue(MilLiteral& result, std::size_t d, int depth) {
        if (d == result.shape.size()) {
            scalar(result);
            return;
        }
        enter(depth, current());
        const Token open = current();
        expect("[", fmt::format("to open dimension {} of a tensor value", d));
        std::int64_t count = 0;
        while (!is("]")) {
            if (count > 0) expect(",", "or ']' between tensor elements");
            tensorValue(result, d + 1, depth);
            ++count;
        }
        take();
        // Inner lists close before outer ones, so the sizes are settled from the last dimension to
        // the first. For the type [?, ?] the value [[1], [2, 3]] fails at the second inner list:
        // the first has set that size to 1, and this one counts 2.
        if (result.shape[d] < 0) {
            result.shape[d] = count;
        } else if (result.shape[d] != count) {
            fail(open, fmt::format("dimension {} of the value holds {} elements, its type declares {}", d, count, result.shape[d]));
        }
    }

    // Reads one element into the list for its type: strings for string, integers for boolean and
    // the integer types, floats for the floating types. The other two lists stay empty, which
    // blob() uses to recognise its parameters.
    void scalar(MilLiteral& result) {
        const MilDataType type = result.type.dataType;
        const Token token = take();
        if (type == MilDataType::string) {
            if (token.kind != TokenKind::string) fail(token, fmt::format("expected a string, found {}", describe(token)));
            result.strings.push_back(unescape(token));
            return;
        }
        if (type == MilDataType::boolean) {
            if (token.kind != TokenKind::identifier || (token.text != "true" && token.text != "false")) {
                fail(token, fmt::format("expected true or false, found {}", describe(token)));
            }
            result.integers.push_back(token.text == "true" ? 1 : 0);
            return;
        }
        if (isFloatingType(type)) {
            // Needed for the unsigned words, which the lexer returns as identifiers. Integer
            // tokens count as well, so a float may be written as 1.
            const bool word = token.kind == TokenKind::identifier && (token.text == "inf" || token.text == "nan");
            const auto number = token.kind == TokenKind::integer || token.kind == TokenKind::floating || word ? parseFloat(token.text) : std::nullopt;
            if (!number) fail(token, fmt::format("expected a number of type {}, found {}", milTypeName(type), describe(token)));
            float value = static_cast<float>(*number);
            // Goes through half precision and back, so that the float held is a value fp16 can
            // represent and not the more precise one in the text.
            if (type == MilDataType::fp16) value = floatFromFloat16(float16FromFloat(value));
            result.floats.push_back(value);
            return;
        }
        if (token.kind != TokenKind::integer) fail(token, fmt::format("expected an integer of type {}, found {}", milTypeName(type), describe(token)));
        const char* first = token.text.data();
        const char* last = first + token.text.size();
        // Read as unsigned, because the upper half of uint64 does not fit the signed read below.
        // from_chars accepts no '-' for an unsigned type, so "-1" is refused as not fitting.
        if (type == MilDataType::uint64 || type == MilDataType::uint32) {
            std::uint64_t value = 0;
            const auto [end, error] = std::from_chars(first, last, value);
            if (error != std::errc() || end != last || (type == MilDataType::uint32 && value > 0xffffffffu)) {
                fail(token, fmt::format("{} does not fit {}", token.text, milTypeName(type)));
            }
            // Values from 2^63 on keep their bits and turn negative: 18446744073709551615 is
            // stored as -1. Whoever reads a uint64 has to cast it back.
            result.integers.push_back(static_cast<std::int64_t>(value));
            return;
        }
        std::int64_t value = 0;
        const auto [end, error] = std::from_chars(first, last, value);
        const int bits = milTypeBits(type);
        std::int64_t low = std::numeric_limits<std::int64_t>::min(), high = std::numeric_limits<std::int64_t>::max();
        // A signed type of 8 bits gets -128 to 127, an unsigned one 0 to 255. At 64 bits the
        // limits of int64 stand as they are, and the shifts, which would overflow there, are not
        // made.
        if (bits < 64) {
            low = isSignedIntegerType(type) ? -(std::int64_t{1} << (bits - 1)) : 0;
            high = isSignedIntegerType(type) ? (std::int64_t{1} << (bits - 1)) - 1 : (std::int64_t{1} << bits) - 1;
        }
        if (error != std::errc() || end != last || value < low || value > high) {
            fail(token, fmt::format("{} does not fit {}", token.text, milTypeName(type)));
        }
        result.integers.push_back(value);
    }

    // Resolves the escapes the lexer stepped over, namely \", \\, \n and \t; any other is an
    // error.
    std::string unescape(const Token& token) const {
        std::string out;
        out.reserve(token.text.size());
        for (std::size_t k = 0; k < token.text.size(); ++k) {
            const char c = token.text[k];
            if (c != '\\') {
                out += c;
                continue;
            }
            const char escaped = k + 1 < token.text.size() ? token.text[++k] : '\0';
            switch (escaped) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                default:
                    // The text starts one column after the quote and k has already moved to the
                    // escaped character, so the sum is the column of the backslash. With the quote
                    // in column 5, "a\q" has k = 2 and reports column 7.
                    lexer_.fail(token.line, token.column + static_cast<std::uint32_t>(k),
                                fmt::format("the escape '\\{}' in a string is not known", escaped));
            }
        }
        return out;
    }

    MilLexer lexer_;
    std::string_view file_;
    MilParseLimits limits_;
    std::array<Token, 2> lookahead_{};
};

}  // namespace

// The base class is initialised before the members, so the full message is formatted while file
// and message still hold their text; only then are they moved into the members.
MilSyntaxError::MilSyntaxError(std::string file, std::uint32_t line, std::uint32_t column, std::string message)
    : std::runtime_error(fmt::format("{}:{}:{}: {}", file, line, column, message)),
      file_(std::move(file)),
      line_(line),
      column_(column),
      message_(std::move(message)) {}

// Leaves the kind at the default of MilType. That has to be the tensor kind, as value() chooses
// how to read a literal by it.
MilType MilType::tensor(MilDataType type, std::vector<MilDim> shape) {
    MilType result;
    result.dataType = type;
    result.shape = std::move(shape);
    return result;
}

// The product of the sizes, 1 for a scalar with no dimensions. A negative size or a product that
// overflows gives the largest size_t, so a caller has to treat that result as no usable count. The
// sign is tested before the cast, which would turn -1 into a huge size.
std::size_t MilLiteral::elementCount() const {
    std::size_t count = 1;
    for (auto size : shape) {
        if (size < 0 || __builtin_mul_overflow(count, static_cast<std::size_t>(size), &count)) return std::numeric_limits<std::size_t>::max();
    }
    return count;
}

bool MilLiteral::operator==(const MilLiteral& other) const {
    // Floats compare by their bits: a nan literal equals itself, -0 differs from 0.
    auto sameFloats = [&] {
        // The lengths are compared first, because this form of std::equal reads as many elements
        // from the second list as the first one has.
        return floats.size() == other.floats.size() &&
               std::equal(floats.begin(), floats.end(), other.floats.begin(),
                          [](float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); });
    };
    return type == other.type && kind == other.kind && shape == other.shape && sameFloats() && integers == other.integers &&
           strings == other.strings && blobPath == other.blobPath && blobOffset == other.blobOffset && elements == other.elements;
}

// Leaves out the position, so two blocks that say the same in different places of a file are
// equal.
bool MilBlock::operator==(const MilBlock& other) const {
    return parameters == other.parameters && statements == other.statements && outputs == other.outputs;
}

// The parser works on views of text and fileName, so both must stay alive for the call. The names,
// versions and strings in the result are copies and do not depend on them afterwards.
MilProgram parseMilProgram(std::string_view text, std::string_view fileName, const MilParseLimits& limits) {
    return MilParser(text, fileName, limits).program();
}

// Parses with the default limits, and errors name "literal" in place of a file. Anything after the
// literal is an error.
MilLiteral parseMilLiteral(std::string_view text) { return MilParser(text, "literal", {}).standaloneLiteral(); }

}  // namespace platform::mil
