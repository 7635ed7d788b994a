#pragma once
// The big record control of the recorder tab: an 80-point disc with a two-line caption.
// LiveRecordHero binds it to the session and the presentation; RecordHero takes plain
// values and a press. A click presses at once; Space or Return shows the disc's dip for
// 0.11 s first (at once with reduce motion).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/ui/environment.hpp"
#include "platform/ui/font.hpp"
#include "platform/ui/view.hpp"
#include "quillbay/island/model/record-hero-rules.hpp"

namespace quillbay {

class Presentation;
class SessionModel;

// The record control's fonts.
struct Hero {
    static constexpr platform::ui::Font title{20, platform::ui::FontWeight::semibold, platform::ui::FontDesign::rounded, false};
    static constexpr platform::ui::Font clock{28, platform::ui::FontWeight::medium, platform::ui::FontDesign::monospaced, true};
    static constexpr platform::ui::Font subtitle{12, platform::ui::FontWeight::regular, platform::ui::FontDesign::standard, false};
    static constexpr platform::ui::Font subtitleGlyph{10, platform::ui::FontWeight::semibold, platform::ui::FontDesign::standard, false};
    static constexpr platform::ui::Font transcript{13, platform::ui::FontWeight::regular, platform::ui::FontDesign::standard, false};
};

// The disc's pressed look, written for the button's label while it is held down.
inline const platform::ui::EnvironmentKey<bool> heroPressed{"heroPressed", false};
// Its focus ring, written while the button has the keyboard focus.
inline const platform::ui::EnvironmentKey<bool> heroFocused{"heroFocused", false};

// The glow behind the disc, the one part of it the meter's level moves.
struct HeroGlow {
    HeroStage stage = HeroStage::ready;
    float level = 0;
    bool hot = false;
    bool animates = false;
    bool reduceMotion = false;
    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
    bool operator==(const HeroGlow&) const = default;
};

struct HeroDisc {
    HeroStage stage = HeroStage::ready;
    float level = 0;
    bool hot = false;
    bool keyDip = false;
    bool animates = false;  // on screen: endless animations may run
    // The live control's glow, drawn by a follower of the session's level from the glow's other
    // inputs, so that a meter tick runs the glow's body alone. None: drawn from level.
    std::shared_ptr<const std::function<platform::ui::View(const HeroGlow&)>> liveGlow = nullptr;
    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
    bool operator==(const HeroDisc&) const = default;
    static constexpr double side = 80;
    static constexpr double focusSide = 96;
};

// The caption's first line: the stage's title, the clock while recording. Drawn again only
// when its stage or seconds change.
struct HeroTitle {
    HeroStage stage = HeroStage::ready;
    std::int64_t elapsedSeconds = 0;
    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
    bool operator==(const HeroTitle&) const = default;
};

struct HeroCaption {
    HeroStage stage = HeroStage::ready;
    std::string device;
    std::int64_t elapsedSeconds = 0;
    bool hasSystemChannel = false;
    bool captureScreen = false;
    bool hot = false;
    bool visible = false;  // the recording dot may pulse
    platform::ui::View body() const { return body(HeroTitle{stage, elapsedSeconds}); }
    // The same with another first line in place of the one drawn from stage and seconds.
    platform::ui::View body(platform::ui::View title) const;
    operator platform::ui::View() const { return body(); }
    bool operator==(const HeroCaption&) const = default;
};

// The disc's ring by stage.
platform::ui::Color heroRingColor(HeroStage stage, bool hot);

struct RecordHero {
    HeroStage stage = HeroStage::ready;
    std::string device;
    std::int64_t elapsedSeconds = 0;
    float level = 0;
    bool hasSystemChannel = false;
    bool captureScreen = false;
    bool isVisible = false;
    std::function<void()> action;
    // The live control's meter and clock: the disc and the caption's title as they would be
    // drawn, to be shown with followers of the session's level and seconds, so that a tick
    // redraws the disc's glow or the clock alone. None: drawn from level and elapsedSeconds.
    std::function<platform::ui::View(const HeroDisc&)> liveDisc;
    std::function<platform::ui::View(const HeroTitle&)> liveTitle;
    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
    static constexpr double dipSeconds = 0.11;
};

// The control of the session's recording: the stage from its phase, a press that reads the
// phase when it runs.
platform::ui::View LiveRecordHero(std::shared_ptr<SessionModel> session, std::shared_ptr<Presentation> presentation);

}  // namespace quillbay
