/*
 * Rewrites a text by classifying it into tagged fields and verbalizing those fields. normalize
 * drives the steps: TagParser turns the classifier's output into a tree, permute writes each
 * top-level block back out in its possible field orders, and the first order the verbalizer
 * accepts supplies the wording. An optional further transducer may then rewrite the joined result,
 * and post_process_punct goes last because it compares the finished wording with the original text
 * to settle the spaces around punctuation.
 */
#include "textnorm/fst/driver.hpp"

#include "platform/unicode/unicode.hpp"
#include "textnorm/lib/text.hpp"

#include <algorithm>

namespace textnorm::fst::driver {
namespace {

bool isNameCharacter(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool isAsciiLetter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The first character other than a space from position `at` in the given direction, or
// none at the edge. Output entries hold one character, nothing, or a character and a space.
std::string nearestOutside(const std::u32string& text, std::size_t at, int direction) {
    // The loop condition also does the stepping. Backward, the test comes before the decrement, so
    // the scan starts at at - 1 and ends at 0 without wrapping; forward it starts at at + 1. The
    // character at `at` itself is not examined.
    for (std::size_t i = at; direction < 0 ? i-- > 0 : ++i < text.size();)
        if (text[i] != ' ') {
            std::string c;
            platform::appendUtf8(c, text[i]);
            return c;
        }
    return {};
}
std::string nearestOutside(const std::vector<std::string>& entries, std::size_t at, int direction) {
    for (std::size_t i = at; direction < 0 ? i-- > 0 : ++i < entries.size();) {
        // Trailing spaces are stripped so that an entry such as "a " compares equal to "a", and
        // blank or cleared entries are passed over.
        std::string_view entry = entries[i];
        while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
        if (!entry.empty()) return std::string(entry);
    }
    return {};
}

std::string collapsedSpaces(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out += c;
    }
    return out;
}

}  // namespace

bool Val::operator==(const Val& other) const { return value == other.value; }

// Decoding up front makes position_ count characters, not bytes.
TagParser::TagParser(std::string_view text) : text_(platform::toScalars(text)) {}

void TagParser::skipWhiteSpace() {
    while (!atEnd() && platform::isWhiteSpace(text_[position_])) ++position_;
}

// The opening quote is optional, and a missing closing quote lets the value run to the end. Inner
// quotes survive: "5"6" followed by a space gives 5"6.
std::string TagParser::stringValue() {
    skipWhiteSpace();
    if (!atEnd() && text_[position_] == '"') ++position_;
    std::u32string value;
    while (!atEnd()) {
        char32_t c = text_[position_];
        // Only a quote followed by a space or the end closes the value.
        if (c == '"' && (position_ + 1 == text_.size() || text_[position_ + 1] == ' ')) {
            ++position_;
            break;
        }
        value += c;
        ++position_;
    }
    return platform::fromScalars(value);
}

FieldList TagParser::fields() {
    FieldList list;
    while (true) {
        skipWhiteSpace();
        // A closing brace ends a nested list here and is left for the enclosing call to step over.
        // Past this check the name has at least one character, so each round makes progress.
        if (atEnd() || !isNameCharacter(text_[position_])) return list;
        std::u32string name;
        while (!atEnd() && isNameCharacter(text_[position_])) name += text_[position_++];
        skipWhiteSpace();
        Field field{platform::fromScalars(name), {}};
        if (field.name == "preserve_order") {
            if (!atEnd() && text_[position_] == ':') ++position_;
            skipWhiteSpace();
            // The letters are read past: the marker means ordered whatever they say.
            while (!atEnd() && isAsciiLetter(text_[position_])) ++position_;
            field.value.value = PreserveOrder{};
        } else if (!atEnd() && text_[position_] == ':') {
            ++position_;
            field.value.value = stringValue();
        } else if (!atEnd() && text_[position_] == '{') {
            ++position_;
            field.value.value = fields();
            skipWhiteSpace();
            if (!atEnd() && text_[position_] == '}') ++position_;
        } else {
            // A bare name becomes a field with an empty list, which permute writes as a pair of
            // empty braces.
            field.value.value = FieldList{};
        }
        list.push_back(std::move(field));
    }
}

// Puts each field first in turn before the orders of the rest, so the given order comes out first:
// a b c, a c b, b a c and so on. The count is factorial, 24 for four fields, and an empty list
// yields one empty order.
std::vector<FieldList> perms(const FieldList& fields) {
    if (fields.size() < 2) return {fields};
    std::vector<FieldList> orders;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        FieldList rest = fields;
        rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(i));
        for (FieldList& order : perms(rest)) {
            order.insert(order.begin(), fields[i]);
            orders.push_back(std::move(order));
        }
    }
    return orders;
}

// The order marker fixes its own level only; nested lists decide for themselves in the recursive
// call. Choices multiply: a text field beside a block of three text fields gives 2 * 6 = 12
// candidates.
std::vector<std::string> permute(const FieldList& fields) {
    bool ordered = std::any_of(fields.begin(), fields.end(), [](const Field& f) { return f.name == "preserve_order"; });
    std::vector<FieldList> orders = ordered ? std::vector<FieldList>{fields} : perms(fields);
    std::vector<std::string> candidates;
    for (const FieldList& order : orders) {
        // Starting from one empty string lets every field extend all partial texts, and makes an
        // empty field list produce one empty candidate instead of none.
        std::vector<std::string> partials = {""};
        for (const Field& field : order) {
            std::vector<std::string> next;
            if (const auto* text = std::get_if<std::string>(&field.value.value)) {
                for (const std::string& p : partials) next.push_back(p + field.name + ": \"" + *text + "\" ");
            } else if (std::holds_alternative<PreserveOrder>(field.value.value)) {
                for (const std::string& p : partials) next.push_back(p + field.name + ": true ");
            } else {
                std::vector<std::string> nested = permute(std::get<FieldList>(field.value.value));
                for (const std::string& p : partials)
                    for (const std::string& q : nested) next.push_back(p + " " + field.name + " { " + q + " } ");
            }
            partials = std::move(next);
        }
        candidates.insert(candidates.end(), partials.begin(), partials.end());
    }
    return candidates;
}

std::string post_process_punct(std::string_view givenInput, std::string_view text) {
    std::string input(givenInput);
    // Backtick pairs that the output no longer has are treated as quote marks, so they can be
    // paired with the quotes there.
    if (input.find("``") != std::string::npos && text.find("``") == std::string_view::npos)
        input = text::replacedAll(input, "``", "\"");
    std::u32string in = platform::toScalars(input);
    std::vector<std::string> out;
    // One entry per character keeps indices stable: a space is removed by clearing its entry and
    // added by appending to a neighbour, never by inserting or erasing.
    for (char32_t c : platform::toScalars(text)) {
        std::string entry;
        platform::appendUtf8(entry, c);
        out.push_back(entry);
    }
    auto asText = [](char32_t c) {
        std::string s;
        platform::appendUtf8(s, c);
        return s;
    };
    for (char32_t mark = 33; mark <= 126; ++mark) {
        bool punctuation = (mark <= 47) || (mark >= 58 && mark <= 64) || (mark >= 91 && mark <= 96) || mark >= 123;
        if (!punctuation || in.find(mark) == std::u32string::npos) continue;
        std::string markText = asText(mark);
        auto inCount = static_cast<std::size_t>(std::count(in.begin(), in.end(), mark));
        auto outCount = static_cast<std::size_t>(std::count(out.begin(), out.end(), markText));
        bool equal = inCount == outCount;
        // ii walks the marks of the input and ti those of the output.
        std::size_t ii = 0, ti = 0;
        while (in.find(mark, ii) != std::u32string::npos) {
            auto found = std::find(out.begin() + static_cast<std::ptrdiff_t>(std::min(ti, out.size())), out.end(), markText);
            if (found == out.end()) break;
            ti = static_cast<std::size_t>(found - out.begin());
            ii = in.find(mark, ii);
            bool hasBefore = ii > 0 && ti > 0;
            bool hasAfter = ii + 1 < in.size() && ti + 1 < out.size();
            // Where the counts differ, an occurrence belongs to this one of the input only when
            // the characters next to both, spaces aside, agree on both sides: one side alone
            // ties "$5" to the mark of "5$5" and puts a space into the text passed on as written.
            bool valid = nearestOutside(in, ii, -1) == nearestOutside(out, ti, -1) && nearestOutside(in, ii, 1) == nearestOutside(out, ti, 1);
            // Only the input side moves on, so the same output mark is tried against the next
            // input mark. With input "a-b c-d" and output "a to b c-d", the first hyphen is
            // skipped and the second pairs up.
            if (!equal && !valid) {
                ++ii;
                continue;
            }
            // The input decides the spacing on both sides of a paired mark. For input "(5)" and
            // output "( five )", the blank after the opening bracket and the one before the
            // closing bracket are cleared, giving "(five)".
            if (hasBefore) {
                if (out[ti - 1] == " " && in[ii - 1] != ' ') {
                    out[ti - 1].clear();
                } else if (out[ti - 1] != " " && in[ii - 1] == ' ') {
                    out[ti - 1] += ' ';
                }
            }
            if (hasAfter) {
                if (out[ti + 1] == " " && in[ii + 1] != ' ') {
                    out[ti + 1].clear();
                } else if (out[ti + 1] != " " && in[ii + 1] == ' ') {
                    out[ti] += ' ';
                }
            }
            ++ii;
            ++ti;
        }
    }
    std::string joined;
    for (const std::string& entry : out) joined += entry;
    return collapsedSpaces(joined);
}

std::string normalize(const Transducer& classify, const Transducer& verbalize, const Transducer* post,
                      std::string_view text, std::string_view separator) {
    std::optional<std::string> tagged = engine::apply(classify, text);
    // An unclassified text is returned as it came, without any of the later steps.
    if (!tagged) return std::string(text);
    TagParser parser(*tagged);
    std::string joined;
    bool first = true;
    for (const Field& block : parser.fields()) {
        std::string spoken;
        // Passing one block at a time keeps the blocks in their original order; only the fields
        // inside them are permuted. If no candidate is accepted, the block contributes an empty
        // string.
        for (const std::string& candidate : permute({block}))
            if (auto output = engine::apply(verbalize, candidate)) {
                spoken = *output;
                break;
            }
        if (!first) joined += separator;
        joined += spoken;
        first = false;
    }
    // The view refers to a temporary that lives until the end of this statement, so it is copied
    // into a string at once.
    std::string result(platform::trimmedView(collapsedSpaces(joined), platform::isWhiteSpace));
    if (post != nullptr)
        if (auto processed = engine::apply(*post, result)) result = *processed;
    // This must precede the punctuation step, which puts a space back where the input had one:
    // "five ." becomes "five." here, and "five ." again if the input was "5 .".
    for (std::string_view pair : {" .", " ,", " !", " ?", " ;", " :"}) result = text::replacedAll(result, pair, pair.substr(1));
    return post_process_punct(text, result);
}

}  // namespace textnorm::fst::driver
