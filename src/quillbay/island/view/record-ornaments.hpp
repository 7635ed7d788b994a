#pragma once
// The recorder tab's small ornaments: the lane of level bars (and its live feed), the saved
// card's round close button (and its live binding) and the transcript preview card.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/animation.hpp"
#include "platform/ui/view.hpp"
#include "quillbay/island/model/record-hero-rules.hpp"

namespace quillbay {

class Presentation;
class SessionModel;

// The level bars of a starting, running or saved recording: coral while live, faint
// otherwise, on a card-coloured lane 44 pt high.
struct WaveLane {
    std::vector<float> levels;  // oldest first
    bool live = false;
    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
    bool operator==(const WaveLane&) const = default;
    static constexpr double height = 44;
};

// The session's levels while the panel content shows, 44 zeros otherwise (so a hidden
// panel is not redrawn at every meter tick).
platform::ui::View LiveWaveLane(std::shared_ptr<SessionModel> session, std::shared_ptr<Presentation> presentation, bool live);

// The saved card's round close button; Escape presses it too. While respondsToEscape is
// false neither a click nor Escape does anything.
struct CloseCardButton {
    bool respondsToEscape = false;
    std::function<void()> action;
    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
    static constexpr double side = 24;
};

// The close button over the saved card: live only while the panel is open on the recorder
// tab; it dismisses the saved recording.
platform::ui::View LiveCloseCardButton(std::shared_ptr<SessionModel> session, std::shared_ptr<Presentation> presentation);

// The first lines of a transcript: cut to 480 user-perceived characters before layout,
// at most three lines.
struct TranscriptPreview {
    std::string text;
    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
    bool operator==(const TranscriptPreview&) const = default;
    static constexpr std::size_t characterLimit = 480;
    // The text as the card lays it out.
    static std::string cut(const std::string& text);
};

// How the recorder stage moves when the record control's stage changes: ease-in-out over
// 0.26 s, 0.18 s with reduce motion.
struct HeroStageAnimation {
    HeroStage stage = HeroStage::ready;
    platform::ui::Animation animation(bool reduceMotion) const;
    bool operator==(const HeroStageAnimation&) const = default;
};

}  // namespace quillbay
