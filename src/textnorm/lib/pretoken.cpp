/*
 * Splits text into words and punctuation marks, and holds the rule for joining pieces again.
 * pretokenize cuts at white space, splitWord cuts each word further, and an Emitter per word
 * records which token had a space before it.
 */
#include "textnorm/lib/pretoken.hpp"

#include "platform/unicode/unicode.hpp"
#include "textnorm/lib/text.hpp"

#include <algorithm>

namespace textnorm {
namespace {

bool isEdgePunctuation(std::string_view c) {
    return c.size() == 1 && std::string_view("!\"(),.:;?[]`{}").find(c[0]) != std::string_view::npos;
}

bool isInnerPunctuation(std::string_view c) {
    if (c.size() == 1) return std::string_view("!'()?[]{}").find(c[0]) != std::string_view::npos;
    // These two characters take more than one byte in UTF-8, so they are compared as whole slices.
    return c == "\u00A7" || c == "\u2013";
}

bool isAsciiAlphanumeric(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool endsWithClosingMark(std::string_view text) {
    if (text.empty()) return false;
    // The en dash is several bytes long and can't be found by looking at the last byte, as the
    // marks below can.
    if (text.ends_with("\u2013")) return true;
    return std::string_view("!)?]}").find(text.back()) != std::string_view::npos;
}

// Gives the separator to the first token of a word and an empty one to those after it, so a new
// Emitter is needed for each word.
class Emitter {
public:
    Emitter(std::vector<Pretoken>& tokens, std::string_view separator) : tokens_(tokens), separator_(separator) {}
    void emit(std::string_view text) {
        tokens_.push_back({std::string(text), separator_});
        separator_ = "";
    }

private:
    std::vector<Pretoken>& tokens_;
    std::string_view separator_;
};

// Peels marks off both ends one by one, then cuts the core at inner marks: "(don't)" gives "(",
// "don", "'", "t", ")".
void splitWord(std::string_view word, Emitter& emitter) {
    std::vector<std::string_view> characters = platform::scalarSlices(word);
    // Past this return at least one character is no edge mark, which is what stops the two loops
    // below inside the vector.
    if (std::all_of(characters.begin(), characters.end(), isEdgePunctuation)) {
        for (std::string_view c : characters) emitter.emit(c);
        return;
    }
    std::size_t head = 0;
    while (isEdgePunctuation(characters[head])) ++head;
    std::size_t tail = characters.size();
    while (isEdgePunctuation(characters[tail - 1])) --tail;
    for (std::size_t i = 0; i < head; ++i) emitter.emit(characters[i]);
    // Slices are views into the word, so a gathered run is one contiguous view.
    const char* gathered = characters[head].data();
    for (std::size_t i = head; i < tail; ++i) {
        if (!isInnerPunctuation(characters[i])) continue;
        if (characters[i].data() > gathered)
            emitter.emit(std::string_view(gathered, static_cast<std::size_t>(characters[i].data() - gathered)));
        emitter.emit(characters[i]);
        // The next run starts after the mark; two marks in a row leave no run between them, and
        // the check above then emits no empty token.
        gathered = characters[i].data() + characters[i].size();
    }
    const char* coreEnd = characters[tail - 1].data() + characters[tail - 1].size();
    if (coreEnd > gathered) emitter.emit(std::string_view(gathered, static_cast<std::size_t>(coreEnd - gathered)));
    for (std::size_t i = tail; i < characters.size(); ++i) emitter.emit(characters[i]);
}

}  // namespace

std::vector<Pretoken> pretokenize(std::string_view input) {
    std::vector<Pretoken> tokens;
    std::vector<std::string_view> words = text::splitWhitespace(input);
    for (std::size_t i = 0; i < words.size(); ++i) {
        Emitter emitter(tokens, i == 0 ? "" : " ");
        splitWord(words[i], emitter);
    }
    return tokens;
}

void push_detokenized(std::string& output, std::string_view separator, std::string_view text) {
    // A given separator is used as it is. Without one, a space is added only between a closing
    // mark and an ASCII letter or digit: "hello!" and then "5" gives "hello! 5".
    if (!separator.empty()) {
        output += separator;
    } else if (endsWithClosingMark(output) && !text.empty() && isAsciiAlphanumeric(text[0])) {
        output += ' ';
    }
    output += text;
}

}  // namespace textnorm
