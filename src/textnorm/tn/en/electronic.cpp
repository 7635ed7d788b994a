/*
 * Turns one written token into spoken pieces, in two independent parsers. The electronic one
 * recognises slash-joined words, IPv4 addresses, e-mail, web addresses and bare domains, then cuts
 * them at their separators; each label goes through render_label, and its letter runs through
 * case_word, which decides between a lower-case word and capitals for spelling. Two flags travel
 * down that path: domainMode for e-mail and explicit web addresses, and isLast for the final label
 * of a host. The word parser handles other mixtures of letters, digits and symbols and borrows
 * only digit_word.
 */
#include "textnorm/tn/en/electronic.hpp"

#include "textnorm/lib/text.hpp"
#include "textnorm/tn/en/word-tables.hpp"

#include <algorithm>
#include <iterator>
#include <unordered_set>
#include <utility>
#include <vector>

namespace textnorm::tn::en::electronic {
namespace {

using WordSet = std::unordered_set<std::string_view>;

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool allLetters(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isLetter); }

std::string joinedWords(const std::vector<std::string>& pieces, std::string_view separator = " ") {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) out += separator;
        out += pieces[i];
    }
    return out;
}

// The empty result means the character has no spoken form; render_label then leaves it out.
std::string_view labelSymbolWord(char c) {
    switch (c) {
    case '&': return "ampersand";
    case '+': return "plus";
    case '-': return "dash";
    case '_': return "underscore";
    case '~': return "tilde";
    default: return {};
    }
}

// The word pieces of a run-together label, longest prefix first; empty when it does not split
// into two or more.
std::vector<std::string> compoundPieces(std::string_view w) {
    std::vector<std::string> pieces;
    while (!w.empty()) {
        // The search is greedy and never goes back: once the longest known prefix is taken it is
        // not shortened, even if the rest then fails to split. Pieces of one letter do not count,
        // so such a leftover makes the whole label unsplit.
        std::size_t length = w.size();
        while (length >= 2 && !is_word(w.substr(0, length))) --length;
        if (length < 2) return {};
        pieces.emplace_back(w.substr(0, length));
        w.remove_prefix(length);
    }
    if (pieces.size() < 2) return {};
    return pieces;
}

// Reads "Yes/No" as "yes slash no". Text with a dot or an at sign is left for the address rules,
// and each piece must be letters only, so "1/2" is refused.
std::optional<std::string> slashWords(std::string_view t) {
    if (t.find('/') == std::string_view::npos || t.find('.') != std::string_view::npos || t.find('@') != std::string_view::npos)
        return std::nullopt;
    if (text::equalsIgnoringAsciiCase(t, "and/or")) return std::nullopt;
    std::vector<std::string_view> pieces = text::splitAtEvery(t, '/');
    if (pieces.size() < 2 || !std::all_of(pieces.begin(), pieces.end(), allLetters)) return std::nullopt;
    std::vector<std::string> lowered;
    for (std::string_view piece : pieces) lowered.push_back(text::asciiLower(piece));
    return joinedWords(lowered, " slash ");
}

std::optional<std::string> ipv4(std::string_view t) {
    std::vector<std::string_view> octets = text::splitAtEvery(t, '.');
    if (octets.size() != 4) return std::nullopt;
    std::vector<std::string> spoken;
    for (std::string_view octet : octets) {
        if (octet.empty() || octet.size() > 3 || !std::all_of(octet.begin(), octet.end(), isDigit)) return std::nullopt;
        std::vector<std::string> digits;
        for (char c : octet) digits.emplace_back(digit_word(c));
        spoken.push_back(joinedWords(digits));
    }
    return joinedWords(spoken, " dot ");
}

}  // namespace

bool is_protocol_upper(std::string_view w) {
    // The set is built on the first call and reused, and the language makes that initialisation
    // thread-safe. It holds views, not copies, so the table text must live as long as the program;
    // the sets below work alike. Lookups are case-sensitive, hence the lowering done by callers.
    static const WordSet set(std::begin(tables::protocolUpper), std::end(tables::protocolUpper));
    return set.contains(w);
}
bool is_gtld(std::string_view w) {
    static const WordSet set(std::begin(tables::gtld), std::end(tables::gtld));
    return set.contains(w);
}
bool is_cctld(std::string_view w) {
    static const WordSet set(std::begin(tables::cctld), std::end(tables::cctld));
    return set.contains(w);
}
bool is_brand(std::string_view w) {
    static const WordSet set(std::begin(tables::brand), std::end(tables::brand));
    return set.contains(w);
}
bool is_ext_upper(std::string_view w) {
    static const WordSet set(std::begin(tables::extensionUpper), std::end(tables::extensionUpper));
    return set.contains(w);
}
bool is_word(std::string_view w) {
    static const WordSet set(std::begin(tables::labelWords), std::end(tables::labelWords));
    return set.contains(w);
}

std::string_view digit_word(char c) {
    static constexpr std::string_view words[] = {"zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"};
    return isDigit(c) ? words[c - '0'] : std::string_view();
}

// Returns the word in lower case or in capitals whatever its written case. The rules run in order
// and the first that fits wins.
std::string case_word(std::string_view word, bool domainMode, bool isLast) {
    std::string w = text::asciiLower(word);
    // Splitting comes before the other rules, so a label that divides into known words never
    // reaches them. The final label is exempt because it is looked up as a domain ending instead.
    if (domainMode && !isLast) {
        std::vector<std::string> pieces = compoundPieces(w);
        if (!pieces.empty()) {
            for (std::string& piece : pieces)
                if (is_brand(piece)) piece = text::asciiUpper(piece);
            return joinedWords(pieces);
        }
    }
    if (w == "jpg") return "jpeg";
    if (is_protocol_upper(w)) return text::asciiUpper(w);
    if (domainMode && is_brand(w)) return text::asciiUpper(w);
    // In domain mode a country code is spelled wherever it stands; outside it, only as the last
    // label, so the same letters elsewhere remain a word.
    if (is_cctld(w)) return domainMode || isLast ? text::asciiUpper(w) : w;
    // In domain mode an ending that is not a known generic one is spelled; a bare domain keeps it
    // as a lower-case word.
    if (isLast) return is_gtld(w) || !domainMode ? w : text::asciiUpper(w);
    return w;
}

// A label of letters only goes to case_word whole and keeps isLast. A mixed one is cut into runs:
// "abc-12" gives "abc" through case_word, then "dash", "one", "two".
std::string render_label(std::string_view label, bool domainMode, bool isLast) {
    if (label.empty()) return {};
    if (allLetters(label)) return case_word(label, domainMode, isLast);
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < label.size();) {
        if (isLetter(label[i])) {
            std::size_t end = i;
            while (end < label.size() && isLetter(label[end])) ++end;
            // Passes false for isLast, so the rules for domain endings do not touch a fragment of
            // a mixed label.
            pieces.push_back(case_word(label.substr(i, end - i), domainMode, false));
            i = end;
            continue;
        }
        if (isDigit(label[i])) {
            pieces.emplace_back(digit_word(label[i]));
        } else if (std::string_view symbol = labelSymbolWord(label[i]); !symbol.empty()) {
            pieces.emplace_back(symbol);
        }
        ++i;
    }
    return joinedWords(pieces);
}

// Reads everything after a scheme or after the host's first slash, speaking each dot, slash and
// colon. No label counts as last here.
std::string render_remainder(std::string_view text, bool domainMode) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // Runs one step past the end so that the final label, which no separator closes, is still
    // rendered.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        bool end = i == text.size();
        if (!end && text[i] != '.' && text[i] != '/' && text[i] != ':') continue;
        if (i > start) pieces.push_back(render_label(text.substr(start, i - start), domainMode, false));
        if (!end) pieces.emplace_back(text[i] == '.' ? "dot" : text[i] == '/' ? "slash" : "colon");
        start = i + 1;
    }
    // A final piece right after a dot may be a file extension and is then spelled. The lookup sees
    // the rendered piece, so "jpg" has already become "jpeg".
    if (pieces.size() >= 2 && pieces[pieces.size() - 2] == "dot" && is_ext_upper(text::asciiLower(pieces.back())))
        pieces.back() = text::asciiUpper(pieces.back());
    return joinedWords(pieces);
}

// Only the part before the first slash is treated as a host, and only its last label is flagged as
// the ending. Without a slash, substr takes the whole text.
std::string render_domain_path(std::string_view text, bool domainMode) {
    std::size_t slash = text.find('/');
    std::vector<std::string_view> labels = text::splitAtEvery(text.substr(0, slash), '.');
    std::vector<std::string> spoken;
    for (std::size_t i = 0; i < labels.size(); ++i) spoken.push_back(render_label(labels[i], domainMode, i + 1 == labels.size()));
    std::string host = joinedWords(spoken, " dot ");
    if (slash == std::string_view::npos) return host;
    return host + " slash " + render_remainder(text.substr(slash + 1), domainMode);
}

// Judges the host alone, ignoring a path. The ending needs two to four letters, and an earlier
// label needs a letter too, so "3.14" and "3.km" are refused while "file.txt" passes.
bool is_bare_domain(std::string_view text) {
    std::vector<std::string_view> labels = text::splitAtEvery(text.substr(0, text.find('/')), '.');
    if (labels.size() < 2) return false;
    if (std::any_of(labels.begin(), labels.end(), [](std::string_view l) { return l.empty(); })) return false;
    std::string_view last = labels.back();
    if (last.size() < 2 || last.size() > 4 || !allLetters(last)) return false;
    return std::any_of(labels.begin(), labels.end() - 1,
                       [](std::string_view l) { return std::any_of(l.begin(), l.end(), isLetter); });
}

// Requires exactly one at sign with text on both sides. The local part is read in domain mode but
// never has a last label, so no piece of it is taken for a domain ending.
std::optional<std::string> parse_email(std::string_view text) {
    std::size_t at = text.find('@');
    if (at == std::string_view::npos || at == 0) return std::nullopt;
    std::string_view domain = text.substr(at + 1);
    if (domain.empty() || domain.find('@') != std::string_view::npos) return std::nullopt;
    std::vector<std::string> local;
    for (std::string_view piece : text::splitAtEvery(text.substr(0, at), '.')) local.push_back(render_label(piece, true, false));
    return joinedWords(local, " dot ") + " at " + render_domain_path(domain, true);
}

std::optional<std::string> parse(std::string_view input) {
    std::string_view t = text::trim(input);
    if (t.empty()) return std::nullopt;
    char first = t.front(), last = t.back();
    // Refuses tokens wrapped in punctuation; only a closing slash is allowed, as web addresses may
    // end in one.
    if (!(isLetter(first) || isDigit(first)) || !(isLetter(last) || isDigit(last) || last == '/')) return std::nullopt;
    if (auto words = slashWords(t)) return words;
    if (text::countWords(t) != 1) return std::nullopt;
    if (auto address = ipv4(t)) return address;
    // An at sign commits the token to the e-mail reading: if that fails, the web and domain rules
    // are not tried.
    if (t.find('@') != std::string_view::npos) return parse_email(t);
    std::string lowered = text::asciiLower(t);
    static constexpr std::pair<std::string_view, std::string_view> schemes[] = {
        {"https:", "HTTPS"}, {"http:", "HTTP"}, {"ftp:", "FTP"}, {"file:", "file"}};
    for (auto [scheme, word] : schemes)
        if (lowered.starts_with(scheme))
            return std::string(word) + " " + render_remainder(t.substr(scheme.size() - 1), true);
    if (lowered.starts_with("www.")) return render_remainder(t, true);
    if (is_bare_domain(t)) return render_domain_path(t, false);
    return std::nullopt;
}

}  // namespace textnorm::tn::en::electronic

namespace textnorm::tn::en::word {
namespace {

// Entries are strings because the signs beyond ASCII take several bytes. The ampersand is "and"
// here but "ampersand" inside an address label. Hyphen and dot have no entry, so a token
// containing either is refused.
constexpr std::pair<std::string_view, std::string_view> symbolWords[] = {
    {"#", "hash"},       {"$", "dollar"},   {"%", "percent"},   {"&", "and"},         {"*", "asterisk"},
    {"+", "plus"},       {"/", "slash"},    {"=", "equal sign"}, {"@", "at"},         {"^", "circumflex"},
    {"_", "underscore"}, {"~", "tilde"},    {"£", "pound"},      {"¥", "yen"},        {"§", "section"},
    {"©", "copyright"},  {"®", "registered trademark"}, {"\u00B0", "degree"}, {"\u00BA", "degree"},
    {"₩", "won"},        {"€", "euro"},     {"™", "trademark"},  {"|", "vertical bar"},
};

}  // namespace

// Cuts the token into letter runs, digit runs and symbols and joins their readings with blanks.
// Letters keep their case, so "C#" is "C hash".
std::optional<std::string> parse(std::string_view input) {
    std::string_view t = text::trim(input);
    if (t.empty() || text::countWords(t) != 1) return std::nullopt;
    if (text::equalsIgnoringAsciiCase(t, "and/or")) return std::nullopt;
    std::vector<std::string> pieces;
    bool symbol = false, digits = false, smallLetter = false;
    for (std::size_t i = 0; i < t.size();) {
        char c = t[i];
        std::size_t end = i;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            while (end < t.size() && ((t[end] >= 'a' && t[end] <= 'z') || (t[end] >= 'A' && t[end] <= 'Z'))) {
                smallLetter = smallLetter || (t[end] >= 'a' && t[end] <= 'z');
                ++end;
            }
            pieces.emplace_back(t.substr(i, end - i));
        } else if (c >= '0' && c <= '9') {
            while (end < t.size() && t[end] >= '0' && t[end] <= '9') ++end;
            std::vector<std::string> spoken;
            for (std::size_t k = i; k < end; ++k) spoken.emplace_back(electronic::digit_word(t[k]));
            std::string run;
            // The conditional yields run itself either way, adding a blank first unless it is
            // empty, so digits are parted without a leading blank. The final join uses the same
            // form.
            for (const std::string& s : spoken) (run.empty() ? run : run += ' ') += s;
            pieces.push_back(run);
            digits = true;
        } else {
            bool found = false;
            for (auto [written, word] : symbolWords)
                if (t.substr(i).starts_with(written)) {
                    pieces.emplace_back(word);
                    // Advances by the full byte length of the symbol, so the next step starts on a
                    // whole character.
                    end = i + written.size();
                    found = symbol = true;
                    break;
                }
            if (!found) return std::nullopt;
        }
        i = end;
    }
    // Without a symbol, a token needs both digits and a small letter: "abc123" is read, but
    // "ABC123", "abc" and "123" are refused.
    if (!symbol && !(digits && smallLetter)) return std::nullopt;
    std::string out;
    for (const std::string& piece : pieces) (out.empty() ? out : out += ' ') += piece;
    if (out == t) return std::nullopt;
    return out;
}

}  // namespace textnorm::tn::en::word
