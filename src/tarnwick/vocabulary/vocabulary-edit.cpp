/*
 * Edits the vocabulary text by lines and returns the new text. An edit splits the text at line
 * feeds, finds the list items with their line indexes, changes the lines concerned and joins the
 * result. Entries to be added must first pass problem() and are flattened to one line. When there
 * is nothing to change, the text comes back as it was. No state is kept between calls, and saving
 * the result is left to the caller.
 */
#include "tarnwick/vocabulary/vocabulary-edit.hpp"

#include <algorithm>

#include "platform/unicode/unicode.hpp"
#include "tarnwick/vocabulary/vocabulary.hpp"

namespace tarnwick {
namespace {

using Lines = std::vector<std::string>;

// index refers to the Lines given to items(). It stays right while lines are replaced in place,
// but not once one is inserted or erased before it.
struct Item {
    std::size_t index = 0;  // line number among the lines split at line feeds
    std::string indent;  // spaces and tabs at the start of the line, as written
    char bullet = '-';
    std::string text;
    std::vector<std::string> aliases;
    std::string lineEnding;  // "\r" for the lines of a CR LF file
};

// Yields at least one line, and an empty last one after a final feed: "a\n" gives "a" and "".
// joined() puts feeds only between lines, so the two together restore the text byte for byte.
Lines splitLines(std::string_view text) {
    Lines lines;
    std::size_t start = 0;
    for (;;) {
        std::size_t feed = text.find('\n', start);
        if (feed == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            return lines;
        }
        lines.emplace_back(text.substr(start, feed - start));
        start = feed + 1;
    }
}

std::string joined(const Lines& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
    return text;
}

// White space ends the current piece, and flush() adds a space only when something precedes the
// piece, so " a \n b " becomes "a b" and blank text becomes empty.
std::string flatten(std::string_view text) {
    std::string out;
    std::string piece;
    auto flush = [&] {
        if (piece.empty()) return;
        if (!out.empty()) out += ' ';
        out += piece;
        piece.clear();
    };
    for (std::string_view scalar : platform::scalarSlices(text)) {
        auto value = platform::toScalars(scalar);
        if (value.size() == 1 && platform::isWhitespaceOrNewline(value.front())) flush();
        else piece += scalar;
    }
    flush();
    return out;
}

// Case ignored by full case folding, so that "STRASSE" is the same word as "Straße".
bool same(std::string_view a, std::string_view b) {
    return platform::caseFolded(platform::trimmingSpacesAndTabs(a)) == platform::caseFolded(platform::trimmingSpacesAndTabs(b));
}

// Either marker toggles the fence, whichever opened it, as in Vocabulary::parse. The two must
// agree, or an edit could touch a line the parser takes for a fenced example.
bool isFence(std::string_view trimmed) { return trimmed.starts_with("```") || trimmed.starts_with("~~~"); }

// Parsing each line by itself keeps repeated terms, which Vocabulary::parse would drop if given
// the whole text. The parser then sees no fences, so their state is tracked here.
std::vector<Item> items(const Lines& lines) {
    std::vector<Item> found;
    bool inFence = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const std::string trimmed = platform::trimmingWhitespaceAndNewlines(line);
        if (isFence(trimmed)) {
            inFence = !inFence;
            continue;
        }
        if (inFence || !(trimmed.starts_with("- ") || trimmed.starts_with("* "))) continue;
        auto terms = Vocabulary::parse(trimmed, 0);
        if (terms.empty()) continue;
        Item item;
        item.index = i;
        item.indent = line.substr(0, line.find_first_not_of(" \t"));
        item.bullet = trimmed.front();
        item.text = std::move(terms.front().text);
        item.aliases = std::move(terms.front().aliases);
        if (!line.empty() && line.back() == '\r') item.lineEnding.push_back('\r');
        found.push_back(std::move(item));
    }
    return found;
}

// Keeps indent, bullet and line ending but normalises the rest: "  * Foo:a ,b" becomes "  * Foo:
// a, b". Without aliases the colon goes too.
std::string line(const Item& item, const std::vector<std::string>& aliases) {
    std::string text = item.indent + item.bullet + " " + item.text;
    if (!aliases.empty()) {
        text += ": ";
        for (std::size_t i = 0; i < aliases.size(); ++i) text += (i ? ", " : "") + aliases[i];
    }
    return text + item.lineEnding;
}

bool isYourTermsHeading(std::string_view text) {
    return platform::lowercased(platform::trimmingWhitespaceAndNewlines(text)) == "## your terms";
}

// Returns the index the new item will have; lines.size() means append. Without the heading, that
// is the end of the text, ahead of the empty line left by a final feed. Under the heading it
// follows the section's last item or, if there is none, the heading and one blank line.
std::size_t insertionIndex(const Lines& lines, const std::vector<Item>& found) {
    if (lines.empty()) return 0;
    std::optional<std::size_t> heading;
    bool inFence = false;
    std::vector<bool> fenced(lines.size(), false);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string trimmed = platform::trimmingWhitespaceAndNewlines(lines[i]);
        if (isFence(trimmed)) {
            inFence = !inFence;
            fenced[i] = true;
            continue;
        }
        fenced[i] = inFence;
        if (!inFence && !heading && isYourTermsHeading(lines[i])) heading = i;
    }
    if (!heading) return lines.back().empty() ? lines.size() - 1 : lines.size();
    const std::size_t h = *heading;
    std::size_t sectionEnd = lines.size();
    // A deeper heading such as "###" ends the section too, so items below it are not considered. A
    // "#" inside a fence is example text and ends nothing.
    for (std::size_t i = h + 1; i < lines.size(); ++i)
        if (!fenced[i] && platform::trimmingWhitespaceAndNewlines(lines[i]).starts_with("#")) {
            sectionEnd = i;
            break;
        }
    std::optional<std::size_t> lastItem;
    for (const Item& item : found)
        if (item.index > h && item.index < sectionEnd) lastItem = item.index;
    if (lastItem) return *lastItem + 1;
    if (h == lines.size() - 1) return lines.size();
    return platform::trimmingSpacesAndTabs(lines[h + 1]).empty() ? h + 2 : h + 1;
}

std::string insert(const std::string& newLine, Lines lines) {
    const std::size_t index = insertionIndex(lines, items(lines));
    if (index < lines.size()) {
        lines.insert(lines.begin() + static_cast<long>(index), newLine);
    } else {
        // A heading without a final feed gets its blank line here; with one, the empty last line
        // already serves. Both "## Your terms" and "## Your terms\n" therefore end as heading,
        // blank line, item and final feed.
        if (!lines.empty() && !lines.back().empty() && isYourTermsHeading(lines.back())) lines.emplace_back();
        lines.push_back(newLine);
        lines.emplace_back();
    }
    return joined(lines);
}

std::vector<std::string> without(const std::vector<std::string>& aliases, std::string_view alias) {
    std::vector<std::string> kept;
    for (const std::string& existing : aliases)
        if (!same(existing, alias)) kept.push_back(existing);
    return kept;
}

bool hasAlias(const Item& item, std::string_view alias) {
    return std::any_of(item.aliases.begin(), item.aliases.end(), [&](const std::string& a) { return same(a, alias); });
}

bool containsArrow(std::string_view text) {
    return text.find("\u2192") != std::string_view::npos || text.find("->") != std::string_view::npos;
}

}  // namespace

// Checks the flattened forms, since those get written. A colon would end the word when parsed,
// while a comma is harmless there because commas split only what follows the colon. In a spelling,
// a comma would be read back as two spellings.
std::optional<std::string> VocabularyEdit::problem(const std::optional<std::string>& heard, std::string_view written) {
    const std::string word = flatten(written);
    if (word.empty()) return "Enter a word.";
    if (containsArrow(word)) return "Use \u2318\u21a9 to add a replacement.";
    if (word.find(':') != std::string::npos) return "A word can't contain \u201c:\u201d.";
    if (!heard) return std::nullopt;
    const std::string spelling = flatten(*heard);
    if (spelling.empty()) return "Enter the spelling you heard.";
    if (containsArrow(spelling)) return "Use \u2318\u21a9 to add a replacement.";
    if (spelling.find_first_of(",:") != std::string::npos) return "A spelling can't contain \u201c,\u201d or \u201c:\u201d.";
    return std::nullopt;
}

std::string VocabularyEdit::collapsed(std::string_view text) { return flatten(text); }

std::string VocabularyEdit::addingWord(std::string_view word, std::string_view text) {
    if (problem(std::nullopt, word)) return std::string(text);
    const std::string flat = flatten(word);
    Lines lines = splitLines(text);
    for (const Item& item : items(lines))
        if (same(item.text, flat)) return std::string(text);
    return insert("- " + flat, std::move(lines));
}

std::string VocabularyEdit::addingReplacement(std::string_view heard, std::string_view written, std::string_view text) {
    if (problem(std::string(heard), written)) return std::string(text);
    const std::string spelling = flatten(heard), word = flatten(written);
    if (same(spelling, word)) return addingWord(word, text);
    Lines lines = splitLines(text);
    // Other terms lose the spelling first, so that it belongs to one word. Moving "Enn" to "Bea"
    // turns "- Ann: Enn" and "- Bea" into "- Ann" and "- Bea: Enn".
    for (const Item& item : items(lines))
        if (!same(item.text, word) && hasAlias(item, spelling)) lines[item.index] = line(item, without(item.aliases, spelling));
    for (const Item& item : items(lines)) {
        if (!same(item.text, word)) continue;
        // The loop above may have changed other items, so the lines are returned here, not the
        // original text.
        if (hasAlias(item, spelling)) return joined(lines);
        std::vector<std::string> aliases = item.aliases;
        aliases.push_back(spelling);
        lines[item.index] = line(item, aliases);
        return joined(lines);
    }
    return insert("- " + word + ": " + spelling, std::move(lines));
}

std::string VocabularyEdit::removingTerm(std::string_view term, std::string_view text) {
    Lines lines = splitLines(text);
    std::vector<std::size_t> doomed;
    for (const Item& item : items(lines))
        if (same(item.text, term)) doomed.push_back(item.index);
    if (doomed.empty()) return std::string(text);
    for (auto it = doomed.rbegin(); it != doomed.rend(); ++it) lines.erase(lines.begin() + static_cast<long>(*it));
    return joined(lines);
}

std::string VocabularyEdit::removingAlias(std::string_view alias, std::string_view term, std::string_view text) {
    Lines lines = splitLines(text);
    bool changed = false;
    for (const Item& item : items(lines))
        if (same(item.text, term) && hasAlias(item, alias)) {
            lines[item.index] = line(item, without(item.aliases, alias));
            changed = true;
        }
    return changed ? joined(lines) : std::string(text);
}

// seen starts afresh for each term, so a spelling listed under two terms gives two rows. "- Foo:
// bar, Bar" gives Foo and bar, sorted as bar, Foo, so an alias row need not follow its word.
std::vector<VocabularyRow> VocabularyRow::rows(std::string_view text) {
    std::vector<VocabularyRow> rows;
    for (const VocabularyTerm& term : Vocabulary::parse(text, 1)) {
        rows.push_back(word(term.text));
        std::vector<std::string> seen;
        for (const std::string& spelling : term.aliases) {
            // Spellings that differ only in case count once.
            std::string folded = platform::caseFolded(spelling);
            if (std::find(seen.begin(), seen.end(), folded) != seen.end()) continue;
            seen.push_back(std::move(folded));
            rows.push_back(alias(spelling, term.text));
        }
    }
    std::stable_sort(rows.begin(), rows.end(), [](const VocabularyRow& a, const VocabularyRow& b) {
        return platform::compareIgnoringCase(a.sortText(), b.sortText()) < 0;
    });
    return rows;
}

}  // namespace tarnwick
