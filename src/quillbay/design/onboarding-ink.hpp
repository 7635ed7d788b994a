/*
 * Gives each role in the walk-through window a constant of its own, so views name the role and the
 * colour behind it is chosen here. Several roles share one ink, and changing a role's line leaves
 * the others as they are, while a change to the ink moves all that use it.
 */
#pragma once
// The walk-through window's named colours, each one of the design kit's or plain black
// and white. The Updates window and the Use-with-AI window reuse them.

#include "platform/ui/color.hpp"
#include "quillbay/design/ink.hpp"

namespace quillbay {

struct OnboardingInk {
    using Color = platform::ui::Color;
    static constexpr Color window = Color::black();
    static constexpr Color title = Ink::primary;
    static constexpr Color body = Ink::secondary;
    static constexpr Color cardFill = Ink::cream.opacity(0.06);
    // The same cream as cardFill, but at 0.16 against 0.06, so the edge stands out from the fill.
    static constexpr Color cardEdge = Ink::cream.opacity(0.16);
    static constexpr Color onAccent = Ink::brandInk;
    // Equal to the lighten veil in PillButton::look, but written separately: a change to one does
    // not reach the other.
    static constexpr Color pressedLift = Color::white(0.25);
    static constexpr Color markFill = Ink::control;
    static constexpr Color markEdge = Ink::ghost;
    static constexpr Color markUpcomingInk = Ink::tertiary;
    static constexpr Color trackAhead = Ink::ghost;
    static constexpr Color badgeGlyph = Ink::brandInk;
    static constexpr Color attention = Ink::degraded;
    static constexpr Color granted = Ink::sage;
    static constexpr Color waiting = Ink::sky;
    static constexpr Color secondaryFill = Ink::control;
    static constexpr Color secondaryPressedFill = Ink::controlPressed;
    static constexpr Color secondaryLabel = Ink::primary;
    static constexpr Color rowOnFill = Ink::control;
    // The ink of rowOnFill at 0.5, a weaker form of the switched-on look.
    static constexpr Color rowHoverFill = Ink::control.opacity(0.5);
    static constexpr Color rowOnEdge = Ink::ghost;
    static constexpr Color rowOffEdge = Ink::ghost.opacity(0.6);
    static constexpr Color rowLabelOn = Ink::primary;
    static constexpr Color rowLabelOff = Ink::secondary;
    static constexpr Color switchOffEdge = Ink::faint;
    static constexpr Color switchOffKnob = Ink::secondary;
    static constexpr Color remedyText = Ink::secondary;
    static constexpr Color focusRing = Ink::primary;
    static constexpr Color rule = Ink::ghost.opacity(0.8);
};

}  // namespace quillbay
