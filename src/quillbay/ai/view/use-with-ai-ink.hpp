#pragma once
// The Use-with-AI window's named colours: one dark palette, each colour one of the design
// kit's or of the walk-through's, so that a change of Ink::lilac moves the accent, the
// folder tag and the current row's fill and edge together. The Ask-AI controls take their
// accent from here.

#include <array>
#include <string_view>

#include "platform/ui/color.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/onboarding-ink.hpp"

namespace quillbay {

struct UseWithAIInk {
    using Color = platform::ui::Color;
    static constexpr Color window = OnboardingInk::window;
    static constexpr Color title = OnboardingInk::title;
    static constexpr Color body = OnboardingInk::body;
    static constexpr Color caption = Ink::tertiary;  // the privacy line
    static constexpr Color stepText = Ink::primary;
    static constexpr Color cardFill = OnboardingInk::cardFill;  // cards and rows at rest
    static constexpr Color cardEdge = OnboardingInk::cardEdge;
    static constexpr Color rowHoverFill = Ink::cream.opacity(0.10);
    static constexpr Color rowPressedFill = Ink::cream.opacity(0.14);
    static constexpr Color currentFill = Ink::lilac.opacity(0.10);  // the row of the current choice
    static constexpr Color currentEdge = Ink::lilac.opacity(0.45);
    static constexpr Color chevron = Ink::tertiary;
    static constexpr Color accent = Ink::lilac;  // number discs, the header plate, "Done"
    static constexpr Color onAccent = OnboardingInk::onAccent;  // marks and labels on a tint
    static constexpr Color pressedLift = OnboardingInk::pressedLift;
    static constexpr Color secondaryFill = OnboardingInk::secondaryFill;
    static constexpr Color secondaryPressedFill = OnboardingInk::secondaryPressedFill;
    static constexpr Color secondaryLabel = OnboardingInk::secondaryLabel;
    static constexpr Color installed = Ink::sage;
    static constexpr Color folderTag = Ink::lilac;
    static constexpr Color pasteTag = Ink::honey;
    static constexpr Color copied = Ink::honey;  // the copied notice, "Copy again"
    static constexpr Color saved = Ink::sage;
    static constexpr Color attention = Ink::degraded;
    static constexpr Color path = Ink::tertiary;
    static constexpr Color focusRing = OnboardingInk::focusRing;
    static constexpr Color rule = OnboardingInk::rule;

    struct AppTint {
        std::string_view name;  // an app id
        Color tint;
    };
    // The plate colour of each app of the catalogue, as AskAI::tint gives it.
    static constexpr std::array<AppTint, 4> appTints{
        {{"claude", Ink::coral}, {"chatgpt", Ink::sage}, {"cursor", Ink::sky}, {"other", Ink::lilac}}};
};

namespace AskAI {

// The colour that stands, with AskAI::symbol, for an app whose icon is not shown.
inline platform::ui::Color tint(std::string_view appID) {
    if (appID == "claude") return Ink::coral;
    if (appID == "chatgpt") return Ink::sage;
    if (appID == "cursor") return Ink::sky;
    return Ink::lilac;
}

}  // namespace AskAI

}  // namespace quillbay
