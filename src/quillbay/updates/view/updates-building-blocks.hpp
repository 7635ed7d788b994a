#pragma once
// The pieces the Updates window is built of: its inks, the status card with its plate
// (a glyph, or dots while a check runs) and the typesetting of its titles and paragraphs.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/color.hpp"
#include "platform/ui/view.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/onboarding-ink.hpp"
#include "updates/updates-report.hpp"

namespace quillbay {

struct UpdatesInk {
    using Color = platform::ui::Color;
    static constexpr Color window = OnboardingInk::window;
    static constexpr Color title = OnboardingInk::title;
    static constexpr Color body = OnboardingInk::body;
    static constexpr Color versionLine = Ink::secondary;
    static constexpr Color cardFill = OnboardingInk::cardFill;
    static constexpr Color cardEdge = OnboardingInk::cardEdge;
    static constexpr Color onAccent = OnboardingInk::onAccent;
    static constexpr Color pressedLift = OnboardingInk::pressedLift;
    static constexpr Color secondaryFill = OnboardingInk::secondaryFill;
    static constexpr Color secondaryPressedFill = OnboardingInk::secondaryPressedFill;
    static constexpr Color secondaryLabel = OnboardingInk::secondaryLabel;
    static constexpr Color progressTrack = Ink::card;
    static constexpr Color focusRing = OnboardingInk::focusRing;
    static constexpr Color rule = OnboardingInk::rule;

    // A card's or button's tone in the design kit's colour of the same name.
    static Color tone(updates::UpdatesReport::Tone tone);
};

struct Typeset {
    // The last two ordinary spaces become no-break spaces, so that the last three words
    // never break across lines.
    static std::string unbroken(std::string_view text);
};

struct CheckingDots {
    enum class Motion { still, live, firstFrame };
    Motion motion = Motion::live;

    static constexpr double period = 1.2;  // seconds of one pulse
    // Each dot's opacity at t seconds; full opacity without a time.
    static std::array<double, 3> opacities(std::optional<double> t);
    static platform::ui::View dots(std::optional<double> t);

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
    bool operator==(const CheckingDots&) const = default;
};

struct PlateGlyph {
    std::string symbol;
    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
};

struct StatusCard {
    updates::UpdatesReport::Tone tone = updates::UpdatesReport::Tone::cream;
    std::string title;
    std::vector<std::string> paragraphs;
    std::optional<double> progress;  // an install bar when present
    bool hasActions = false;
    platform::ui::View plate;
    platform::ui::View actions;

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
};

}  // namespace quillbay
