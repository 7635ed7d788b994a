// Web and e-mail addresses read aloud as words.

#include <algorithm>
#include <string>
#include <vector>

#include "platform/unicode/unicode.hpp"
#include "sonavel/tts/pocket-tts/phonon/phonon-scalar.hpp"
#include "sonavel/tts/pocket-tts/phonon/phonon-text-rewriter.hpp"
#include "sonavel/tts/pocket-tts/phonon/phonon-top-level-domains.hpp"

namespace sonavel::PhononTextRewriter {
namespace {

using PhononScalar::isAsciiLetter;
using PhononScalar::isDigit;

bool isEmailLabelScalar(char32_t s) { return isAsciiLetter(s) || isDigit(s) || s == U'-'; }

// ASCII is held to the e-mail rule, so "_" or "@" ends a label. Beyond ASCII any alphanumeric
// scalar passes, which admits host names in other scripts.
bool isWebLabelScalar(char32_t s) {
    if (s <= 0x7F) return isEmailLabelScalar(s);
    return PhononScalar::isAlphanumeric(s);
}

bool isLocalPartScalar(char32_t s) { return isEmailLabelScalar(s) || s == U'_' || s == U'.' || s == U'+'; }

// Also true for an empty rest, which is the case of an address with nothing after it.
bool isPunctuationOnly(Word rest) { return std::all_of(rest.begin(), rest.end(), isPunctuation); }

// The host labels from the start of text: a first label, then more while "." precedes one.
// Returns where the labels end.
std::size_t takeLabels(Word text, bool (*isLabelScalar)(char32_t), std::vector<Word>& labels) {
    // Returns from itself when no label scalar stands there, which is how both checks below
    // recognise an empty label.
    auto labelAt = [&](std::size_t from) {
        std::size_t end = from;
        while (end < text.size() && isLabelScalar(text[end])) ++end;
        return end;
    };
    std::size_t end = labelAt(0);
    if (end == 0) return 0;
    labels.push_back(text.substr(0, end));
    while (end < text.size() && text[end] == U'.') {
        const std::size_t next = labelAt(end + 1);
        // A dot with no label after it is not taken. For "example.com." the labels are "example"
        // and "com", and the final dot stays in the rest as sentence punctuation.
        if (next == end + 1) break;
        labels.push_back(text.substr(end + 1, next - end - 1));
        end = next;
    }
    return end;
}

// Cuts at dashes, slashes and digits. Letter runs go through spellShort, and each digit becomes a
// word of its own: "my-site24" gives "my", "dash", "site", "2", "4".
void speakAddressPart(Word part, std::vector<std::u32string>& words) {
    std::size_t runStart = 0;
    // The loop runs one step past the last scalar so that the final run is flushed by the same
    // code.
    for (std::size_t i = 0; i <= part.size(); ++i) {
        const bool end = i == part.size();
        if (!end && part[i] != U'-' && part[i] != U'/' && !isDigit(part[i])) continue;
        if (i > runStart) words.push_back(spellShort(part.substr(runStart, i - runStart)));
        runStart = i + 1;
        if (end) break;
        if (part[i] == U'-') words.emplace_back(U"dash");
        else if (part[i] == U'/') words.emplace_back(U"slash");
        else words.emplace_back(1, part[i]);
    }
}

std::u32string joined(const std::vector<std::u32string>& words) {
    std::u32string out;
    for (const auto& word : words) out += (out.empty() ? U"" : U" ") + word;
    return out;
}

}  // namespace

// Hyphens between capitals make the letters be read singly: "uk" becomes "U-K". Apart from "www"
// and two-scalar ASCII input, the text comes back unchanged.
std::u32string spellShort(Word scalars) {
    if (scalars == U"www" || scalars == U"WWW") return U"W-W-W";
    if (scalars.size() == 2 && scalars[0] <= 0x7F && scalars[1] <= 0x7F) {
        auto upper = [](char32_t s) { return s >= U'a' && s <= U'z' ? s - 32 : s; };
        return {upper(scalars[0]), U'-', upper(scalars[1])};
    }
    return std::u32string(scalars);
}

// Reads local part, "at", then the domain, and returns nullopt unless the entire word fits. A
// local part "info_desk" becomes "info underscore desk".
std::optional<std::u32string> emails(Word word) {
    const auto at = word.find(U'@');
    if (at == Word::npos || at == 0) return std::nullopt;
    const Word local = word.substr(0, at);
    if (!std::all_of(local.begin(), local.end(), isLocalPartScalar)) return std::nullopt;
    const Word domain = word.substr(at + 1);
    std::vector<Word> labels;
    const std::size_t end = takeLabels(domain, isEmailLabelScalar, labels);
    const Word rest = domain.substr(end);
    // A domain needs at least one dot. This also guarantees that labels.back() exists and that the
    // loop over the other labels runs.
    if (labels.size() < 2 || !isPunctuationOnly(rest)) return std::nullopt;

    std::vector<std::u32string> words;
    std::size_t runStart = 0;
    for (std::size_t i = 0; i <= local.size(); ++i) {
        const bool end = i == local.size();
        if (!end && local[i] != U'_' && local[i] != U'.' && local[i] != U'+' && local[i] != U'-') continue;
        if (i > runStart) words.emplace_back(local.substr(runStart, i - runStart));
        runStart = i + 1;
        if (end) break;
        words.emplace_back(local[i] == U'_' ? U"underscore" : local[i] == U'.' ? U"dot" : local[i] == U'+' ? U"plus" : U"dash");
    }
    words.emplace_back(U"at");
    // The last label is left out here because it goes through spellShort: labels "mail", "my-shop"
    // and "uk" give "mail dot my dash shop dot U-K".
    for (std::size_t l = 0; l + 1 < labels.size(); ++l) {
        if (l > 0) words.emplace_back(U"dot");
        const auto runs = PhononScalar::split(labels[l], U'-');
        for (std::size_t r = 0; r < runs.size(); ++r) {
            if (r > 0) words.emplace_back(U"dash");
            // Doubled or outer hyphens give empty runs. Their "dash" is still spoken, but no empty
            // word is added.
            if (!runs[r].empty()) words.emplace_back(runs[r]);
        }
    }
    words.emplace_back(U"dot");
    return joined(words) + U" " + spellShort(labels.back()) + std::u32string(rest);
}

std::optional<std::u32string> urls(Word word) {
    std::vector<std::u32string> words;
    Word text = word;
    if (word.starts_with(U"https://")) {
        words = {U"H-T-T-P-S", U"colon", U"slash", U"slash"};
        text.remove_prefix(8);
    } else if (word.starts_with(U"http://")) {
        words = {U"H-T-T-P", U"colon", U"slash", U"slash"};
        text.remove_prefix(7);
    }
    // Only the scheme has put words in the list so far, so a non-empty list means one was present.
    // It relaxes the letter-case check below.
    const bool scheme = !words.empty();

    std::vector<Word> labels;
    const std::size_t hostEnd = takeLabels(text, isWebLabelScalar, labels);
    if (labels.empty()) return std::nullopt;
    // takeLabels has used up the label scalars, so a path that is not empty starts with "/". After
    // a bare host followed by a full stop the path is empty.
    std::size_t pathEnd = hostEnd;
    while (pathEnd < text.size() && (isWebLabelScalar(text[pathEnd]) || text[pathEnd] == U'/')) ++pathEnd;
    const Word path = text.substr(hostEnd, pathEnd - hostEnd);
    const Word rest = text.substr(pathEnd);
    if (!isPunctuationOnly(rest)) return std::nullopt;
    // The known top-level domain is what tells a host from other dotted words.
    if (labels.size() < 2 || !PhononTopLevelDomains::contains(labels.back())) return std::nullopt;

    const Word last = labels.back();
    const bool mixedCase = std::any_of(last.begin(), last.end(), platform::isUppercase) &&
                           std::any_of(last.begin(), last.end(), platform::isLowercase);
    // Without a scheme, a last label in mixed case looks more like two sentences run together, so
    // "end.It" is left alone unless the first label is "www" in any case.
    if (mixedCase && !scheme) {
        std::u32string first(labels.front());
        for (char32_t& s : first)
            if (s >= U'A' && s <= U'Z') s += 32;
        if (first != U"www") return std::nullopt;
    }

    speakAddressPart(labels.front(), words);
    for (std::size_t l = 1; l < labels.size(); ++l) {
        words.emplace_back(U"dot");
        speakAddressPart(labels[l], words);
    }
    // A path "/docs/a1" is read as "slash docs slash a 1".
    if (!path.empty()) speakAddressPart(path, words);
    return joined(words) + std::u32string(rest);
}

}  // namespace sonavel::PhononTextRewriter
