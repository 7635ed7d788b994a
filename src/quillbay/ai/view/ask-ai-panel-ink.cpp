/*
 * Lists the Ask-AI controls' foreground colours with the layers beneath them, as data for the
 * contrast audit. Layers run from the bottom up and start at black, so a translucent wash or veil
 * stays a separate layer and isn't mixed beforehand.
 */
#include "quillbay/ai/view/ask-ai-panel-ink.hpp"

#include <string>

namespace quillbay {

std::vector<ContrastPairing> AskAIPanelInk::contrastPairings() {
    using Use = ContrastPairing::Use;
    // Derived from the accent at 18 percent, so a new accent moves the label and the ground under
    // it together.
    const Color black = Color::black(), wash = accent.opacity(0.18);
    std::vector<ContrastPairing> rows = {
        {"Ask AI label, lilac on its wash", accent, {black, wash}, Use::text(11, false)},
        {"Ask AI label, lilac on its wash, pressed", accent, {black, wash, pressedVeil}, Use::text(11, false)},
        {"Ask AI sparkles, on its wash", accent, {black, wash}, Use::nonText()},
        {"Ask AI sparkles, on its wash, pressed", accent, {black, wash, pressedVeil}, Use::nonText()},
        {"Copied for AI label, on lilac", Ink::brandInk, {black, accent}, Use::text(11, false)},
        {"Copied for AI tick, on lilac", Ink::brandInk, {black, accent}, Use::nonText()},
        {"Copied for AI pill, against the panel", accent, {black}, Use::decorative()},
        {"Status words, on their pill", statusText, {black, statusFill}, Use::text(11, false)},
        {"Status sparkles, on their pill", accent, {black, statusFill}, Use::nonText()},
        {"Status arrow, on its pill", statusText, {black, statusFill}, Use::nonText()},
        {"Status pill edge, lilac", statusEdge, {black}, Use::decorative()},
        {"Saved card sentence, copied", hintCopied, {black}, Use::text(10, false)},
        {"Saved card sentence, not ready", hintNotReady, {black}, Use::text(10, false)},
    };
    // The last ground is translucent and is laid over black, like the other two, in the loop
    // below.
    const std::pair<const char*, Color> rowGrounds[] = {{"a row at rest", Ink::card},
                                                        {"a row under the pointer", Ink::control},
                                                        {"the last-opened row", Ink::lilac.opacity(0.1)}};
    for (const auto& [name, ground] : rowGrounds)
        rows.push_back({std::string("AI folder mark, on ") + name, mark, {black, ground}, Use::nonText()});
    // Mark and words share one colour but are judged apart, the mark as a non-text shape and the
    // words as text of size 9.
    rows.push_back({"AI folder mark, on note detail", mark, {black}, Use::nonText()});
    rows.push_back({"AI folder words in note detail", mark, {black}, Use::text(9, false)});
    return rows;
}

}  // namespace quillbay
