#include "verbaliser.hpp"

#include "language-numbers.hpp"
#include "languages.hpp"

#include <map>

namespace grammars {
namespace {

constexpr int lastLabel = 244;

// Copies any bytes from `from`, ending where `close` follows.
void copyUntil(TextFst& fst, State from, State to, const std::string& close) {
    State loop = fst.add();
    for (int b = 1; b <= lastLabel; ++b) {
        fst.arc(from, loop, b, b);
        fst.arc(loop, loop, b, b);
    }
    fst.read(loop, to, close);
}

}  // namespace

TextFst verbaliser(const std::string& code) {
    const Language& lang = language(code);
    std::string separator = lang.spaced ? " " : "";
    TextFst fst;
    State done = fst.add();
    fst.final(done);
    State block = fst.read(fst.start(), " tokens { ");
    copyUntil(fst, fst.read(block, "name: \""), done, "\"  } ");

    State className = fst.read(block, " ");
    State classNameMore = fst.add();
    for (int b = 'a'; b <= 'z'; ++b) {
        fst.arc(className, classNameMore, b, 0);
        fst.arc(classNameMore, classNameMore, b, 0);
    }
    fst.arc(classNameMore, classNameMore, '_', 0);
    State fields = fst.read(classNameMore, " { ");
    fst.read(fields, done, " }  } ");
    State value = fst.add();  // after a field's value
    fst.transduce(value, fields, "\" ", separator);
    // A number of known length comes as a block, its length first:
    // ` integer { length: "5" value: "12345"  } `. The block's close is read where it ends.
    std::map<State, bool> readerExits;
    for (const auto& [field, reader] : numberReaders(fst, code)) {
        fst.read(fields, reader.entry, field + ": \"");
        if (!readerExits[reader.exit]) fst.epsilon(reader.exit, value);
        readerExits[reader.exit] = true;
        if (reader.byLength.empty()) continue;
        State length = fst.read(fields, " " + field + " { length: \"");
        for (std::size_t n = 1; n < reader.byLength.size(); ++n)
            fst.read(length, reader.byLength[n], std::to_string(n) + "\" value: \"");
    }
    fst.read(fields, fields, " } ");
    // Word fields are copied; their values hold no quote followed by a space, which ends them.
    State words = fst.add();
    State quote = fst.add();
    for (int b = 1; b <= lastLabel; ++b) {
        if (b == '"') continue;
        fst.arc(words, words, b, b);
        if (b != ' ') fst.transduce(quote, words, std::string(1, static_cast<char>(b)), std::string("\"") + static_cast<char>(b));
    }
    fst.arc(words, quote, '"', 0);
    fst.transduce(quote, fields, " ", separator);
    for (const char* field : {"negative", "units", "currency", "words"}) fst.read(fields, words, std::string(field) + ": \"");
    return fst;
}

TextFst identity() {
    TextFst fst;
    fst.final(fst.start());
    for (int b = 1; b <= lastLabel; ++b) fst.arc(fst.start(), fst.start(), b, b);
    return fst;
}

}  // namespace grammars
