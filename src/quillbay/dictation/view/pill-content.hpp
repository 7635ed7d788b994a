#pragma once
// The dictation pill's face: a dark capsule 32 points tall holding the row of its state.
// Listening and typing show a red dot, five level bars and the newest words (older ones
// fading out on the left); getting ready a spinner; a message its text alone.

#include "platform/ui/color.hpp"
#include "platform/ui/font.hpp"
#include "platform/ui/view.hpp"
#include "quillbay/dictation/model/pill-state.hpp"

namespace quillbay::dictation {

struct PillLevelBars {
    float level = 0;  // 0…1; outside is clamped

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
    bool operator==(const PillLevelBars&) const = default;

    static constexpr double weights[5] = {0.55, 0.8, 1.0, 0.8, 0.55};
    static constexpr double barWidth = 3;
    static constexpr double spacing = 2;
    static constexpr double rest = 3;  // points of a bar at level 0
    static constexpr double reach = 13;  // points a bar of weight 1 grows at level 1
    static constexpr double height = 16;
    static constexpr double animation = 0.06;  // seconds, linear
    // The height of bar i at level.
    static double barHeight(int i, float level);
};

// The label style: the pill's font in cream at 65 %.
struct PillLabel {
    static constexpr platform::ui::Font font{12.5, platform::ui::FontWeight::regular,
                                             platform::ui::FontDesign::standard, false};
    static platform::ui::Color color();
    static platform::ui::View apply(platform::ui::View text);
};

struct PillContent {
    PillState state;

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
    bool operator==(const PillContent&) const = default;

    static constexpr double height = 32;
    static constexpr double leadingPadding = 12;
    static constexpr double trailingPadding = 14;
    static constexpr double rowSpacing = 9;
    static constexpr double dot = 7;
    static constexpr double wordsWidth = 206;
    static constexpr double fadeEnd = 0.22;  // of the words' width, where they are opaque
    static constexpr float typingLevel = 0.12f;
    static constexpr platform::ui::Color fill = platform::ui::Color::rgb255(5, 6, 5);
    static constexpr platform::ui::Color rim = platform::ui::Color::white(0.11);
};

}  // namespace quillbay::dictation
