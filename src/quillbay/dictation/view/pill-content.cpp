/*
 * Builds the pill's face from a PillState as a tree of views. The state's kind picks the row, and
 * the same padding, height, dark capsule and rim then go round it. Listening and typing share one
 * row builder and differ in level, words and tint.
 */
#include "quillbay/dictation/view/pill-content.hpp"

#include <algorithm>

#include "platform/ui/state.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/inline-spinner.hpp"
#include "quillbay/dictation/model/dictation-texts.hpp"

namespace quillbay::dictation {

using namespace platform::ui;

// Bar i grows from its rest height by its weight's share of the reach: at level 0.5 an outer bar
// is 3 + 13 * 0.55 * 0.5 = 6.575 points, and at level 1 the middle one fills all 16. The clamp
// does not catch NaN, which body() has turned to 0 before.
double PillLevelBars::barHeight(int i, float level) {
    return rest + reach * weights[i] * std::clamp(double(level), 0.0, 1.0);
}

View PillLevelBars::body() const {
    return Component<PillLevelBars>("PillLevelBars", *this, [](const PillLevelBars& props, ViewContext& context) {
        // NaN reads as silence.
        const double target = props.level >= 0 ? std::min(double(props.level), 1.0) : 0.0;
        // Heights are taken from the animated value, so the bars glide to a new level instead of
        // jumping.
        const double shown = context.animated("level", target, Animation::linear(animation));
        std::vector<View> bars;
        for (int i = 0; i < 5; ++i)
            bars.push_back(Fill(Shape::capsule(), Ink::cream).frame(barWidth, barHeight(i, float(shown))));
        return HStack(std::move(bars), VerticalAlignment::center, spacing).frame(std::nullopt, height);
    });
}

Color PillLabel::color() { return Ink::cream.opacity(0.65); }

View PillLabel::apply(View text) { return text.font(font).foregroundColor(color()); }

namespace {

View liveRow(float level, const std::string& words, Color tint) {
    View dot = Fill(Shape::circle(), Ink::live).frame(PillContent::dot, PillContent::dot).shadow(Ink::live.opacity(0.6), 4);
    // Cutting at the head and aligning right keep the newest words in view; the mask turns opaque
    // at 0.22 * 206, about 45 points from the left.
    View text = Text(words)
                    .font(PillLabel::font)
                    .foregroundColor(tint)
                    .lineLimit(1)
                    .truncationMode(TruncationMode::head)
                    .frame(PillContent::wordsWidth, std::nullopt, Alignment::trailing())
                    .gradientMask({0, 0.5}, {PillContent::fadeEnd, 0.5}, {{0, 0}, {1, 1}});
    // Dot 7, bars 23, words 206 and two gaps of 9 make 254 points, 280 with the padding, so the
    // pill keeps its width while words arrive.
    return HStack({dot, PillLevelBars{level}, text}, VerticalAlignment::center, PillContent::rowSpacing);
}

}  // namespace

View PillContent::body() const {
    View row;
    switch (state.kind) {
    case PillState::Kind::listening:
        row = liveRow(state.level, state.text.empty() ? DictationTexts::listening : state.text, PillLabel::color());
        break;
    case PillState::Kind::typing: row = liveRow(typingLevel, DictationTexts::typing, Ink::honey); break;
    case PillState::Kind::gettingReady:
        row = HStack({InlineSpinner{Ink::secondary, true}, PillLabel::apply(Text(DictationTexts::gettingReady))},
                     VerticalAlignment::center, rowSpacing);
        break;
    case PillState::Kind::message: row = PillLabel::apply(Text(state.text)); break;
    }
    const Shape capsule = Shape::capsule();
    return row.padding(EdgeInsets{0, leadingPadding, 0, trailingPadding})
        .frame(std::nullopt, height)
        .background(Fill(capsule, fill))
        .overlay(StrokeBorder(capsule, rim, 1))
        .fixedSize();
}

}  // namespace quillbay::dictation
