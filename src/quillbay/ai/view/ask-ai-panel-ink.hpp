#pragma once
// The named colours of the Ask-AI controls (the pill, its hint, the status capsule, the AI
// folder mark) and the pairings of them that the contrast audit checks.

#include <vector>

#include "platform/ui/color.hpp"
#include "quillbay/ai/view/use-with-ai-ink.hpp"
#include "quillbay/design/contrast-pairing.hpp"
#include "quillbay/design/ink.hpp"

namespace quillbay {

struct AskAIPanelInk {
    using Color = platform::ui::Color;
    static constexpr Color accent = UseWithAIInk::accent;  // "Ask AI", its sparkles, the copied badge
    static constexpr Color pressedVeil = Color::black(0.16);
    static constexpr Color mark = accent;  // the AI folder mark and "In the AI folder"
    static constexpr Color statusText = Ink::secondary;
    static constexpr Color statusFill = Ink::card;
    static constexpr Color statusEdge = accent.opacity(0.3);
    static constexpr Color hintCopied = Ink::secondary;
    static constexpr Color hintNotReady = Ink::honey;

    static std::vector<ContrastPairing> contrastPairings();
};

}  // namespace quillbay
