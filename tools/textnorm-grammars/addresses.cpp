// Electronic addresses: e-mail, addresses with a scheme or "www.", and bare domain names,
// said piece by piece: the punctuation in the language's words, digits one by one (written
// as digits for the verbaliser), and each run of letters in small letters or in capitals
// (which a synthesiser spells), by the English word sets the rule normaliser reads them with.

#include "classifier-builder.hpp"

#include "textnorm/tn/en/word-tables.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace grammars {
namespace {

namespace tables = textnorm::tn::en::tables;

template <std::size_t N>
bool isIn(const std::string_view (&set)[N], std::string_view word) {
    return std::find(std::begin(set), std::end(set), word) != std::end(set);
}

std::string upper(std::string word) {
    for (char& c : word)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return word;
}

// How a listed word is written: in capitals for the protocols, brands (in domain mode) and
// country codes (in domain mode or at the end of a host), "jpeg" for "jpg", small otherwise;
// the last label of a host in domain mode is in capitals unless a generic top-level domain.
std::string casedWord(const std::string& w, bool domainMode, bool isLast) {
    if (w == "jpg") return "jpeg";
    if (isIn(tables::protocolUpper, w)) return upper(w);
    if (domainMode && isIn(tables::brand, w)) return upper(w);
    if (isIn(tables::cctld, w)) return domainMode || isLast ? upper(w) : w;
    if (isLast) return isIn(tables::gtld, w) || !domainMode ? w : upper(w);
    return w;
}

// A run-together label splits into label words greedily, longest first. The grammar takes
// any split into two or more words, which is the same while no word's remainder after a
// shorter word that begins it can itself begin a word.
void checkLabelWords() {
    for (std::string_view a : tables::labelWords)
        for (std::string_view b : tables::labelWords) {
            if (a == b || !b.starts_with(a)) continue;
            std::string_view rest = b.substr(a.size());
            for (std::string_view w : tables::labelWords)
                if (w.starts_with(rest) || rest.starts_with(w)) throw std::logic_error("label words that split two ways");
        }
}

// A reading's cost over another's for the same letters: a listed word or a split beats
// the plain reading, and a host's last label read whole beats it read piece by piece.
constexpr float plainLetters = 0.01f;
constexpr float lastLabelInPieces = 0.05f;

class AddressGrammar {
public:
    // Appends to `delayed` the states whose writes are to wait for the next read.
    AddressGrammar(TextFst& fst, const Language& lang, std::vector<State>& delayed)
        : fst_(fst), words_(lang.address), sep_(lang.spaced ? " " : ""), asciiOnly_(!lang.spaced), delayed_(delayed) {}

    void build(State in, State out);

private:
    // The states of a stretch of an address between its separators, by what was read last.
    struct Stretch {
        State empty;              // nothing yet
        State afterLetters;       // a run of letters (no second run may follow at once)
        State free[2][2];         // [ended on a digit][holds a letter]
    };
    // An inner stretch never ends an address: its empty steps are taken out once built
    // (TextFst::readFirst), which a composition otherwise follows at every byte.
    Stretch stretch(bool domainMode, bool atTokenStart, std::string_view separators, bool inner = false);
    // Return the state that loops over the letters of any run, or -1 for a bounded one.
    State letters(State from, State to, bool domainMode, bool isLast, int maxLength = 0);
    State upperOrLower(State from, State to, bool upperCase, int minLength, int maxLength);
    // The path after a host's first slash, or after a scheme's colon; ends in `to` where
    // the address may end (on a letter, a digit or a slash).
    struct Remainder {
        State afterSlash;
        State afterColon;
    };
    Remainder remainder(bool domainMode, State to);
    std::string said(const std::string& word) const { return sep_ + word; }

    TextFst& fst_;
    const AddressWords& words_;
    std::string sep_;
    // Where words run together an address is a run of ASCII characters, which the text
    // around it is not.
    bool asciiOnly_;
    std::vector<State>& delayed_;
};

State AddressGrammar::upperOrLower(State from, State to, bool upperCase, int minLength, int maxLength) {
    auto anyLetter = [&](State a, State b) {
        for (int c = 'a'; c <= 'z'; ++c) {
            int out = upperCase ? c - 'a' + 'A' : c;
            fst_.arc(a, b, c, out);
            fst_.arc(a, b, c - 'a' + 'A', out);
        }
    };
    State at = fst_.add();
    fst_.epsilon(from, at, plainLetters);
    if (maxLength == 0) {
        State run = fst_.add();
        anyLetter(at, run);
        anyLetter(run, run);
        fst_.epsilon(run, to);
        return run;
    }
    for (int length = 1; length <= maxLength; ++length) {
        State next = fst_.add();
        anyLetter(at, next);
        if (length >= minLength) fst_.epsilon(next, to);
        at = next;
    }
    return -1;
}

// A run of letters, `maxLength` at most where given (a bare domain's last label).
State AddressGrammar::letters(State from, State to, bool domainMode, bool isLast, int maxLength) {
    // Every reading writes the separator first; the first letter is read before it.
    delayed_.push_back(from);
    from = fst_.write(from, sep_);
    State loop = upperOrLower(from, to, isLast && domainMode, maxLength > 0 ? 2 : 1, maxLength);
    std::map<std::string, std::string> listed;
    auto consider = [&](std::string_view word) {
        std::string w(word);
        std::string plain = isLast && domainMode ? upper(w) : w;
        std::string cased = casedWord(w, domainMode, isLast);
        bool fits = maxLength == 0 || (w.size() >= 2 && static_cast<int>(w.size()) <= maxLength);
        if (cased != plain && fits) listed[w] = cased;
    };
    consider("jpg");
    for (std::string_view w : tables::protocolUpper) consider(w);
    for (std::string_view w : tables::brand) consider(w);
    for (std::string_view w : tables::cctld) consider(w);
    for (std::string_view w : tables::gtld) consider(w);
    for (const auto& [w, cased] : listed) readAnyCase(fst_, from, to, w, cased);
    if (!domainMode || isLast) return loop;
    // A run-together label of two or more label words: "nvidiadeveloper" is NVIDIA developer.
    State first = fst_.add(), more = fst_.add();
    for (std::string_view w : tables::labelWords) {
        std::string cased = isIn(tables::brand, w) ? upper(std::string(w)) : std::string(w);
        readAnyCase(fst_, from, first, w, cased);
        readAnyCase(fst_, fst_.write(first, " "), more, w, cased);
        readAnyCase(fst_, fst_.write(more, " "), more, w, cased);
    }
    fst_.epsilon(more, to);
    return loop;
}

AddressGrammar::Stretch AddressGrammar::stretch(bool domainMode, bool atTokenStart, std::string_view separators, bool inner) {
    Stretch s{fst_.add(), fst_.add(), {{fst_.add(), fst_.add()}, {fst_.add(), fst_.add()}}};
    // A run of letters may start anywhere but right after one.
    State run = fst_.add();
    State loop = letters(run, s.afterLetters, domainMode, false);
    if (inner) delayed_.insert(delayed_.end(), {loop, s.afterLetters, s.free[0][0], s.free[0][1], s.free[1][0], s.free[1][1], s.empty});
    // What comes next, by whether the stretch holds a letter so far.
    State next[2] = {fst_.add(), fst_.add()};
    fst_.epsilon(s.empty, run);
    fst_.epsilon(s.afterLetters, next[1]);
    for (int digit = 0; digit < 2; ++digit)
        for (int letter = 0; letter < 2; ++letter) {
            fst_.epsilon(s.free[digit][letter], run);
            fst_.epsilon(s.free[digit][letter], next[letter]);
        }
    // The first character of an address is a letter or a digit.
    State digitsOnly = fst_.add();
    fst_.epsilon(s.empty, atTokenStart ? digitsOnly : next[0]);
    const std::string symbols = "&+-_~";
    const std::string symbolWords[] = {words_.ampersand, words_.plus, words_.dash, words_.underscore, words_.tilde};
    // Digits are copied: the verbaliser says them with its digit words.
    auto digitsFrom = [&](State from, State to) {
        for (int d = 0; d <= 9; ++d) fst_.arc(from, to, '0' + d, '0' + d);
    };
    digitsFrom(digitsOnly, s.free[1][0]);
    for (int letter = 0; letter < 2; ++letter) {
        digitsFrom(next[letter], s.free[1][letter]);
        State afterOther = s.free[0][letter];
        for (std::size_t i = 0; i < symbols.size(); ++i) fst_.transduce(next[letter], afterOther, symbols.substr(i, 1), said(symbolWords[i]));
        // Any other character is dropped.
        for (int b = 1; b <= (asciiOnly_ ? 0x7F : lastLabel); ++b) {
            if (isSpace(b) || isAsciiLetter(b) || (b >= '0' && b <= '9') || b == '@' || symbols.find(static_cast<char>(b)) != std::string::npos ||
                separators.find(static_cast<char>(b)) != std::string_view::npos)
                continue;
            fst_.arc(next[letter], afterOther, b, 0);
        }
    }
    return s;
}

AddressGrammar::Remainder AddressGrammar::remainder(bool domainMode, State to) {
    Stretch s = stretch(domainMode, false, "./:");
    Remainder r{fst_.add(), fst_.add()};
    fst_.epsilon(r.afterSlash, s.empty);
    fst_.epsilon(r.afterColon, s.empty);
    fst_.epsilon(r.afterSlash, to);
    std::vector<State> all = {s.empty, s.afterLetters, s.free[0][0], s.free[0][1], s.free[1][0], s.free[1][1]};
    for (State from : all) {
        fst_.transduce(from, r.afterSlash, "/", said(words_.slash));
        fst_.transduce(from, r.afterColon, ":", said(words_.colon));
        State dot = fst_.add();
        fst_.transduce(from, dot, ".", said(words_.dot));
        fst_.epsilon(dot, r.afterColon);
        // A file extension after the last full stop is in capitals: "index dot HTML".
        State extension = fst_.write(dot, sep_);
        delayed_.push_back(dot);
        for (std::string_view w : tables::extensionUpper) readAnyCase(fst_, extension, to, w, upper(std::string(w)));
    }
    for (State end : {s.afterLetters, s.free[1][0], s.free[1][1]}) fst_.epsilon(end, to);
    return r;
}

void AddressGrammar::build(State in, State out) {
    checkLabelWords();
    State close = fst_.add();
    fst_.write(close, out, "\" } } ");
    const std::string open = "tokens { electronic { words: \"";
    auto allOf = [](const Stretch& s, bool withEmpty) {
        std::vector<State> states = {s.afterLetters, s.free[0][0], s.free[0][1], s.free[1][0], s.free[1][1]};
        if (withEmpty) states.push_back(s.empty);
        return states;
    };

    Remainder domainPath = remainder(true, close);

    // E-mail: the local part's pieces between full stops, "at", the host in domain mode.
    {
        State start = fst_.write(in, open, classCost);
        Stretch first = stretch(true, true, ".", true);
        Stretch next = stretch(true, false, ".", true);
        fst_.epsilon(start, first.empty);
        State host = fst_.add();
        for (const Stretch* s : {&first, &next})
            for (State from : allOf(*s, s == &next)) {
                fst_.transduce(from, next.empty, ".", said(words_.dot));
                fst_.transduce(from, host, "@", said(words_.at));
            }
        // Host labels: the last one read whole where it is letters only.
        Stretch label = stretch(true, false, "./");
        fst_.epsilon(host, label.empty);
        State hostEnd = fst_.add();
        for (State from : allOf(label, false)) fst_.transduce(from, label.empty, ".", said(words_.dot));
        letters(label.empty, hostEnd, true, true);
        for (State from : {label.afterLetters, label.free[1][0], label.free[1][1]}) fst_.epsilon(from, hostEnd, lastLabelInPieces);
        fst_.epsilon(hostEnd, close);
        fst_.transduce(hostEnd, domainPath.afterSlash, "/", said(words_.slash));
    }

    // Schemes and www., in domain mode.
    {
        const Remainder& path = domainPath;
        for (auto [scheme, word] : {std::pair{"https", "HTTPS"}, {"http", "HTTP"}, {"ftp", "FTP"}, {"file", "file"}}) {
            State named = fst_.add();
            readAnyCase(fst_, fst_.write(in, open + sep_, classCost), named, scheme, word);
            fst_.transduce(named, path.afterColon, ":", said(words_.colon));
        }
        readAnyCase(fst_, fst_.write(in, open + sep_, classCost + 0.01f), path.afterColon, "www.", "WWW" + said(words_.dot));
    }

    // Bare domains: two labels or more, one before the last holding a letter, the last two
    // to four letters.
    {
        State start = fst_.write(in, open, classCost + 0.02f);
        Stretch first = stretch(false, true, "./", true);
        Stretch noLetterYet = stretch(false, false, "./", true);
        Stretch letterSeen = stretch(false, false, "./", true);
        fst_.epsilon(start, first.empty);
        for (const Stretch* s : {&first, &noLetterYet, &letterSeen})
            for (State from : allOf(*s, false)) {
                bool hasLetter = s == &letterSeen || from == s->afterLetters || from == s->free[0][1] || from == s->free[1][1];
                fst_.transduce(from, hasLetter ? letterSeen.empty : noLetterYet.empty, ".", said(words_.dot));
            }
        State hostEnd = fst_.add();
        letters(letterSeen.empty, hostEnd, false, true, 4);
        fst_.epsilon(hostEnd, close);
        Remainder path = remainder(false, close);
        fst_.transduce(hostEnd, path.afterSlash, "/", said(words_.slash));
    }
}

}  // namespace

void Builder::addAddresses(State in, State out) { AddressGrammar(fst_, lang_, delayed_).build(in, out); }

}  // namespace grammars
