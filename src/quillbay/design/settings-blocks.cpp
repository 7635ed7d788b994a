/*
 * Builds the cards, rows and small controls of the settings views out of the design kit's parts.
 * PlateCard and ToggleCard both put a PlateRow above an optional PlateDetail inside settingsCard,
 * and take their plate colours from PlateTone. The blocks show the values they are given and
 * report clicks through callbacks; the one state kept here is ToggleCard's hover flag.
 */
#include "quillbay/design/settings-blocks.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/ui/state.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/pill-button.hpp"
#include "quillbay/design/plate-row.hpp"
#include "quillbay/design/progress-bar.hpp"
#include "quillbay/design/switch-track.hpp"
#include "quillbay/design/type-scale.hpp"

namespace quillbay::settings {

using namespace platform::ui;
using transcription::ModelState;

namespace {

// Shared by the card's fill and ToggleCard's hit area. PlateRow writes the same 10 for its
// background, so the hover highlight fits the card as long as the two agree.
constexpr double cardCorner = 10;

}  // namespace

// 0.426 gives "43%". The fraction is not clamped, so 1.2 gives "120%".
std::string percentText(double fraction) {
    // std::round takes halves away from zero.
    const double percent = std::round(fraction * 100);
    // Tested before the cast, because converting a NaN or an infinity to an integer is undefined.
    if (!std::isfinite(percent)) return "–%";
    return fmt::format("{}%", static_cast<long long>(percent));
}

// Without an accent, PillButton ignores the filled flag and the press treatment, and the pill gets
// the neutral control look.
View settingsPill(std::string title, std::function<void()> action, std::optional<Color> accent) {
    return Button(std::move(action), Text(std::move(title)), PillButton{false, accent, true, PillButton::PressTreatment::darken});
}

View outwardLabel(std::string title) {
    return HStack({Text(std::move(title)), SymbolImage("arrow.up.right").font(TypeScale::microGlyph)}, VerticalAlignment::center, 4);
}

View settingsCard(View content) {
    return content.background(Fill(Shape::roundedRectangle(cardCorner, CornerStyle::continuous), Ink::card));
}

// Pairs with plateFill(): brand ink on the tone's own colour, primary on the control colour,
// tertiary on the card colour. Change the two switches together to keep the symbol readable on its
// plate.
Color PlateTone::symbolTint() const {
    switch (kind) {
    case Kind::accent: return Ink::brandInk;
    case Kind::neutral: return Ink::primary;
    case Kind::dim: break;
    }
    return Ink::tertiary;
}

Color PlateTone::plateFill() const {
    switch (kind) {
    case Kind::accent: return colour;
    case Kind::neutral: return Ink::control;
    case Kind::dim: break;
    }
    return Ink::card;
}

// The leading 44 is PlateRow's padding of 8, its plate of 28 and its gap of 8; a change to any of
// these must be made here too. Empty content returns an empty view, so its padding adds no space
// to the card.
View PlateDetail::body() const {
    if (content.isEmpty()) return View();
    // Moved 2 pt up toward the row, lined up under the title.
    return content.frame(FrameSpec().maxWidth(std::numeric_limits<double>::infinity()).alignment(Alignment::leading()))
        .padding(EdgeInsets{-2, 44, 10, 8});
}

// The row's own background is clear because settingsCard paints the whole card.
View PlateCard::body() const {
    return settingsCard(VStack({PlateRow{icon, tone.symbolTint(), tone.plateFill(), title, subtitle, Color::clear(), trailing},
                                PlateDetail{detail}},
                               HorizontalAlignment::leading, 0));
}

// The switch position belongs to the caller: a click passes the opposite of isOn to setOn, and the
// row shows the new position once the card is built again with it.
View ToggleCard::body() const {
    return Component<ToggleCard>("ToggleCard", *this, [](const ToggleCard& card, ViewContext& context) {
        auto hovering = context.state("hovering", false);
        const Animation motion = Animation::easeOut(highlightSeconds);
        // Checks enabled again, since the hover flag can still be true when a card is disabled
        // under the pointer.
        const bool lit = hovering.get() && card.enabled;
        const Color background = context.animatedColor("background", lit ? Ink::card : Color::clear(), motion);
        const bool on = card.isOn;
        // Holds copies of what it needs instead of a reference to card, as the button may call it
        // after this callback has returned. An empty setOn makes a click do nothing.
        auto flip = [setOn = card.setOn, on, enabled = card.enabled] {
            if (enabled && setOn) setOn(!on);
        };
        const Shape hit = Shape::roundedRectangle(cardCorner, CornerStyle::continuous);
        View row = PlateRow{card.icon, card.tone.symbolTint(), card.tone.plateFill(), card.title, card.subtitle, background,
                            SwitchTrack{on, Ink::sage}};
        // The row's children are hidden from accessibility, so the button must state its role,
        // label, hint and value itself.
        View button = Button(flip, row.contentShape(hit))
                          .onHover([hovering, enabled = card.enabled](bool inside) { hovering.set(inside && enabled); })
                          .allowsHitTesting(card.enabled)
                          .opacity(card.enabled ? 1.0 : disabledOpacity)
                          .accessibilityElement(AccessibilityChildren::ignore)
                          .accessibilityRole(AccessibilityRole::checkBox)
                          .accessibilityLabel(card.title)
                          .accessibilityHint(card.subtitle)
                          .accessibilityValue(on ? "1" : "0");
        if (card.enabled) button = button.accessibilityAction("press", flip);
        // The detail sits beside the button, not inside it, so clicks there do not flip the switch
        // and a disabled card does not dim it.
        return settingsCard(VStack({button, PlateDetail{card.detail}}, HorizontalAlignment::leading, 0));
    });
}

View SectionHeader::body() const {
    return Text(title)
        .font(TypeScale::label)
        .foregroundColor(Ink::tertiary)
        .padding(EdgeInsets{0, 8, 0, 8})
        .accessibilityAddTraits(AccessibilityTrait::heading);
}

// Wraps at the offered width and grows as tall as its lines need.
View Caption::body() const {
    return Text(text)
        .font(TypeScale::caption)
        .foregroundColor(colour)
        .fixedSize(false, true)
        .frame(FrameSpec().maxWidth(std::numeric_limits<double>::infinity()).alignment(Alignment::leading()));
}

View StatusMark::body() const {
    return HStack({SymbolImage("checkmark.circle.fill").font(TypeScale::microGlyph).foregroundColor(Ink::sage).accessibilityHidden(),
                   Text(text).font(TypeScale::caption).foregroundColor(Ink::secondary)},
                  VerticalAlignment::center, 4)
        .fixedSize();
}

// The visible text is just "Allow", so the accessibility label has to say what is being allowed.
View AllowButton::body() const {
    return Button(action, outwardLabel("Allow"), PillButton{false, Ink::honey, true, PillButton::PressTreatment::darken})
        .accessibilityLabel(accessibilityLabel);
}

// Shows two fixed text lines and, at the trailing end, what fits the model's state: progress, a
// button or a mark.
View ModelRow::body() const {
    std::vector<View> texts = {
        Text(title).font(TypeScale::rowBody).foregroundColor(Ink::secondary).lineLimit(1),
        Text(detail).font(TypeScale::caption).foregroundColor(Ink::tertiary).lineLimit(1),
    };
    // The failure message may wrap, unlike the two single lines above it, so a failed row can grow
    // taller.
    if (state.kind == ModelState::Kind::failed)
        texts.push_back(Text(state.message)
                            .font(TypeScale::caption)
                            .foregroundColor(Ink::honey)
                            .fixedSize(false, true)
                            .padding(EdgeInsets{1, 0, 0, 0}));
    View trailing;
    switch (state.kind) {
    case ModelState::Kind::downloading:
        // The fixed 32-point width and equal-width digits keep the bar in place as "9%" becomes
        // "10%". For a NaN fraction the bar is empty and the text reads "–%".
        trailing = HStack({View(ProgressBar{state.fraction, Ink::coral, Ink::control}).frame(56, 4),
                           Text(percentText(state.fraction))
                               .font(TypeScale::caption.withMonospacedDigits())
                               .foregroundColor(Ink::tertiary)
                               .frame(32, std::nullopt, Alignment::trailing())},
                          VerticalAlignment::center, 6)
                       .accessibilityElement(AccessibilityChildren::combine);
        break;
    // Retry and Download call the same onDownload.
    case ModelState::Kind::failed: trailing = settingsPill("Retry", onDownload); break;
    case ModelState::Kind::awaiting: trailing = settingsPill("Download", onDownload); break;
    case ModelState::Kind::downloaded: trailing = StatusMark{"Downloaded"}; break;
    }
    // The texts take the room first; the spacer only what is left.
    return HStack({VStack(std::move(texts), HorizontalAlignment::leading, 1)
                       .accessibilityElement(AccessibilityChildren::combine)
                       .layoutPriority(1),
                   Spacer(4), trailing},
                  VerticalAlignment::center, 6);
}

}  // namespace quillbay::settings
