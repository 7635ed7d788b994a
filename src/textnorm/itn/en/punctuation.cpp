/*
 * Looks a spoken name up in a fixed table and returns its symbol. The input is trimmed and put in
 * lower case first, and the whole of what remains must equal a name, so a name inside a longer
 * text is not replaced.
 */
#include "textnorm/itn/en/punctuation.hpp"

#include "textnorm/lib/text.hpp"

#include <utility>

namespace textnorm::itn::en::punctuation {

std::optional<std::string> parse(std::string_view input) {
    // Names are kept in lower case because the key is compared in lower case; an entry with a
    // capital would not match. Several names may share a symbol, as "hyphen" and "dash" do.
    static constexpr std::pair<std::string_view, std::string_view> names[] = {
        {"exclamation point", "!"}, {"exclamation mark", "!"}, {"question mark", "?"},
        {"open parenthesis", "("},  {"close parenthesis", ")"}, {"left parenthesis", "("},
        {"right parenthesis", ")"}, {"open bracket", "["},      {"close bracket", "]"},
        {"left bracket", "["},      {"right bracket", "]"},     {"open brace", "{"},
        {"close brace", "}"},       {"left brace", "{"},        {"right brace", "}"},
        {"double quote", "\""},     {"single quote", "'"},      {"forward slash", "/"},
        {"back slash", "\\"},       {"period", "."},            {"dot", "."},
        {"comma", ","},             {"colon", ":"},             {"semicolon", ";"},
        {"hyphen", "-"},            {"dash", "-"},              {"ellipsis", "..."},
        {"ampersand", "&"},         {"asterisk", "*"},          {"at sign", "@"},
        {"hash", "#"},              {"percent", "%"},           {"plus", "+"},
        {"equals", "="},            {"tilde", "~"},             {"underscore", "_"},
        {"pipe", "|"},              {"slash", "/"},
    };
    // " Question Mark " becomes "question mark" here and so gives "?".
    std::string key = text::lower(text::trim(input));
    for (auto [name, symbol] : names)
        if (name == key) return std::string(symbol);
    // Empty input ends here too, since no name is empty.
    return std::nullopt;
}

}  // namespace textnorm::itn::en::punctuation
