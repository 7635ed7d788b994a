/*
 * Splits a text at its back-quotes and rebuilds it as styled runs, with commands in fixed width
 * and identifiers put into words.
 */
#include "quillbay/design/quoted-text.hpp"

#include <algorithm>

#include "platform/ui/styled-text.hpp"

namespace quillbay {

using namespace platform::ui;

// "Run `quill x` now" gives "Run " (false), "quill x" (true) and " now" (false).
std::vector<std::pair<std::string, bool>> backQuotedPieces(const std::string& text) {
    std::vector<std::pair<std::string, bool>> split;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t open = text.find('`', from);
        const std::size_t close = open == std::string::npos ? std::string::npos : text.find('`', open + 1);
        // A missing closing quote or an empty pair ends the split: everything from here on, later
        // quotes included, becomes one plain piece.
        if (close == std::string::npos || close == open + 1) {
            split.emplace_back(text.substr(from), false);
            break;
        }
        if (open > from) split.emplace_back(text.substr(from, open - from), false);
        split.emplace_back(text.substr(open + 1, close - open - 1), true);
        from = close + 1;
    }
    return split;
}

std::string identifierInWords(std::string_view name) {
    std::string words(name);
    std::replace(words.begin(), words.end(), '_', ' ');
    return words;
}

View QuotedText(const std::string& text, Font font, Color commandInk, const std::function<std::string(std::string_view)>& words) {
    const auto pieces = backQuotedPieces(text);
    // With nothing quoted, the text is shown exactly as it came, as one plain Text.
    if (std::none_of(pieces.begin(), pieces.end(), [](const auto& piece) { return piece.second; })) return Text(text).font(font);
    const Font code = Font::system(font.size, font.weight, FontDesign::monospaced);
    std::vector<TextRun> runs;
    for (const auto& [piece, quoted] : pieces) {
        TextRun run;
        // The trailing space is part of the test: a bare "quill" goes through the words function
        // like any identifier.
        if (quoted && piece.starts_with("quill ")) {
            run.text = piece;
            run.font = code;
            run.color = commandInk;
        } else {
            run.text = quoted ? (words ? words(piece) : identifierInWords(piece)) : piece;
        }
        runs.push_back(std::move(run));
    }
    return StyledText(std::move(runs)).font(font);
}

}  // namespace quillbay
