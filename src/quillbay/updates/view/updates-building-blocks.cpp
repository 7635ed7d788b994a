/*
 * Draws the status card of the Updates window and the marks that go on its plate. The card stacks
 * its title, paragraphs, install bar and buttons beside the plate, and leaves out the parts it was
 * not given. The plate is handed in ready-made, either a glyph or three dots whose opacity is a
 * pure function of time. One tone colours both the plate and the bar.
 */
#include "quillbay/updates/view/updates-building-blocks.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>

#include "quillbay/design/offscreen-render.hpp"
#include "quillbay/design/progress-bar.hpp"
#include "platform/ui/state.hpp"
#include "quillbay/design/type-scale.hpp"

namespace quillbay {

using namespace platform::ui;
using Tone = updates::UpdatesReport::Tone;

namespace {

constexpr std::string_view noBreakSpace = "\u00a0";

// Seconds since 1 January 2001 UTC, the clock the live dots follow.
double referenceSeconds() {
    // The distance from the start of 1970, where system_clock counts from: 11323 days of 86400
    // seconds.
    constexpr double referenceEpoch = 978307200;
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() - referenceEpoch;
}

}  // namespace

Color UpdatesInk::tone(Tone tone) {
    switch (tone) {
    case Tone::cream: return Ink::cream;
    case Tone::sage: return Ink::sage;
    case Tone::sky: return Ink::sky;
    case Tone::honey: return Ink::honey;
    }
    // Reached only by a value outside the enumerators; the switch has no default, so that a
    // compiler can warn of an unhandled tone.
    return Ink::cream;
}

std::string Typeset::unbroken(std::string_view text) {
    std::string result(text);
    int replaced = 0;
    // Walks from the end, because the no-break space takes two bytes: the text grows behind i and
    // the indexes still to visit stay right. In "one two three four" the spaces after "three" and
    // "two" are replaced; a text with a single space has just that one replaced.
    for (std::size_t i = result.size(); i-- > 0 && replaced < 2;) {
        if (result[i] != ' ') continue;
        result.replace(i, 1, noBreakSpace);
        ++replaced;
    }
    return result;
}

std::array<double, 3> CheckingDots::opacities(std::optional<double> t) {
    std::array<double, 3> values{1, 1, 1};
    if (!t) return values;
    // The cosine is brought to 0..1 and then to 0.35..1, each dot a third of a period after the
    // one before. At t = 0 the opacities are 1, 0.5125 and 0.5125; the second dot peaks at 0.4 s
    // and the third at 0.8 s.
    for (int i = 0; i < 3; ++i)
        values[i] = 0.35 + 0.65 * (0.5 + 0.5 * std::cos(2 * std::numbers::pi * (*t / period - i / 3.0)));
    return values;
}

View CheckingDots::dots(std::optional<double> t) {
    std::vector<View> row;
    for (double opacity : opacities(t)) row.push_back(Fill(Shape::circle(), UpdatesInk::onAccent).frame(6, 6).opacity(opacity));
    // Three dots of 6 and two gaps of 4 make 26 points, within the card's plate of 44.
    return HStack(std::move(row), VerticalAlignment::center, 4);
}

View CheckingDots::body() const {
    switch (motion) {
    case Motion::still: return dots(std::nullopt);
    // A fixed time gives the same picture on each rendering.
    case Motion::firstFrame: return dots(0.0);
    case Motion::live: break;
    }
    return Component<CheckingDots>("CheckingDots", *this, [](const CheckingDots&, ViewContext& context) {
        context.timeline();  // runs again on every frame while shown
        // Frames of 1/30 s: the dots change at most 30 times a second.
        const double t = std::floor(referenceSeconds() * 30) / 30;
        return dots(t);
    });
}

View PlateGlyph::body() const {
    // A copy, so that the heavier weight stays out of the shared type scale.
    Font font = TypeScale::emblem;
    font.weight = FontWeight::semibold;
    return SymbolImage(symbol).font(font).foregroundColor(UpdatesInk::onAccent);
}

View StatusCard::body() const {
    const Color toneColour = UpdatesInk::tone(tone);
    View plateSquare = plate.frame(44, 44)
                           .background(Fill(Shape::roundedRectangle(10), toneColour))
                           .accessibilityHidden();
    std::vector<View> column;
    column.push_back(Text(Typeset::unbroken(title))
                         .font(TypeScale::title)
                         .foregroundColor(UpdatesInk::title)
                         .fixedSize(false, true)
                         .accessibilityAddTraits(AccessibilityTrait::heading));
    // The first paragraph sits 4 points below the title, later ones 8 below the one before. The id
    // comes from the position, so a paragraph keeps it when its text changes.
    for (std::size_t i = 0; i < paragraphs.size(); ++i)
        column.push_back(Text(Typeset::unbroken(paragraphs[i]))
                             .font(TypeScale::body)
                             .foregroundColor(UpdatesInk::body)
                             .fixedSize(false, true)
                             .padding(EdgeInsets{i == 0 ? 4.0 : 8.0, 0, 0, 0})
                             .id("paragraph-" + std::to_string(i)));
    // Tests whether a value is present, not its size: a progress of 0 still shows an empty bar.
    if (progress)
        column.push_back(View(ProgressBar{*progress, toneColour, UpdatesInk::progressTrack})
                             .frame(FrameSpec().maxWidth(infinity).minHeight(4).maxHeight(4))
                             .padding(EdgeInsets{8, 0, 0, 0})
                             .accessibilityHidden());
    // Left out when there are no buttons, as an empty row would still add its 12 points of
    // padding.
    if (hasActions) column.push_back(HStack({actions}, VerticalAlignment::center, 8).padding(EdgeInsets{12, 0, 0, 0}));
    View text = VStack(std::move(column), HorizontalAlignment::leading, 0)
                    .frame(FrameSpec().maxWidth(infinity).alignment(Alignment::topLeading()));
    // A background is hit before the content it lies under: the card's takes no clicks, so
    // that its buttons do.
    return HStack({plateSquare, text}, VerticalAlignment::top, 12)
        .padding(16)
        .frame(FrameSpec().maxWidth(infinity).alignment(Alignment::leading()))
        .background(ZStack({Fill(Shape::roundedRectangle(10), UpdatesInk::cardFill),
                            StrokeBorder(Shape::roundedRectangle(10), UpdatesInk::cardEdge, 1)})
                        .allowsHitTesting(false))
        .accessibilityElement(AccessibilityChildren::contain);
}

}  // namespace quillbay
