#pragma once
// A row of thin vertical bars, one per level (a fraction of the view's height, oldest
// first), in one tint that fades from the oldest bar to the newest: a running recording's
// meter history, or a note's stored waveform. Any number of levels is fitted to the bars
// the view's width holds; a change of levels is never animated.

#include <optional>
#include <string_view>
#include <vector>

#include "platform/ui/color.hpp"
#include "platform/ui/view.hpp"

namespace quillbay {

struct Waveform {
    // The look, which also sets the view's height.
    enum class Style {
        live,  // 28 pt, fading
        lane,  // 40 pt, fading
        compact,  // 12 pt, fading
        still,  // 16 pt, every bar opaque
    };

    std::vector<float> values;  // used as they are: not clamped
    Style style = Style::live;
    platform::ui::Color tint;

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
    bool operator==(const Waveform&) const = default;

    static constexpr double barWidth = 2;
    static constexpr double pitch = 4;  // a bar and its gap
    static constexpr double shortestBar = 2;
    static constexpr double cornerRadius = 1;
    static constexpr double oldestOpacity = 0.45;  // of the leftmost bar; the rightmost is opaque

    static double height(Style style);
    // The bars a view of this width holds: at least one.
    static int barCount(double width);
    // The levels (0…1) of a stored waveform text, two base-36 digits per bar; the reading
    // stops at the first character that is not a lower-case digit.
    static std::vector<float> decode(std::optional<std::string_view> text);
    // Exactly count levels: each the largest of its stretch of values when shrinking, values
    // repeated when stretching, zeros when there are none; empty for a count of 0 or less.
    static std::vector<float> fit(const std::vector<float>& values, int count);
};

}  // namespace quillbay
