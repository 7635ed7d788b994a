#pragma once
// The sentence tokenizer both sentence drivers share: words split at Unicode White_Space,
// punctuation split off their edges and from inside them, each token with the separator
// that stood before it (none or one space).

#include <string>
#include <string_view>
#include <vector>

namespace textnorm {

struct Pretoken {
    std::string text;            // never empty
    std::string_view separator;  // "" or " "
};

std::vector<Pretoken> pretokenize(std::string_view text);

// Appends the separator and the text; after a closing mark ("!", ")", "?", "]", "}", en dash)
// a text starting with an ASCII letter or digit gets a space even without a separator.
void push_detokenized(std::string& output, std::string_view separator, std::string_view text);

}  // namespace textnorm
