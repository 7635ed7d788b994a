#pragma once
// The record control's rules, free of any window: the stage from the session's phase, what
// a press does, when the control looks hot, its titles and hint, its hit area, the disc's
// looks per stage and the caption's texts.

#include <optional>
#include <string>

#include "platform/ui/color.hpp"
#include "platform/ui/path.hpp"
#include "quillbay/panel/model/panel-hold.hpp"

namespace quillbay {

class RecordGate;

enum class HeroStage { ready, preparing, starting, recording, saving, saved };

// Idle and failed read ready, or preparing while the models load.
HeroStage heroStage(PanelHold::Phase phase, const std::optional<RecordGate>& recordBlock);
// Only ready and recording take a press.
bool heroEnabled(HeroStage stage);
// Ready or recording, and hovered; the caption counts only while ready.
bool heroHot(HeroStage stage, bool hoveringDisc, bool hoveringCaption);
// "Start recording", "Getting the models ready", "Starting recording", "Stop recording",
// "Saving recording", "Recording saved".
std::string heroTitle(HeroStage stage);
// "Records from " and the device while ready; empty otherwise.
std::string heroHint(HeroStage stage, const std::string& device);

// The disc, and with includesCaption the caption's area below it.
struct HeroHitShape {
    bool includesCaption = false;
    platform::ui::Path path(const platform::ui::Rect& rect) const;
    platform::ui::Shape shape() const;
    static constexpr double disc = 80;
    static constexpr double captionWidth = 280;
};

// The disc's looks by stage (its ring's colour is the view's, heroRingColor).
struct HeroCore {
    double side = 0;
    double corner = 0;
    double opacity = 0;
    bool operator==(const HeroCore&) const = default;
};
HeroCore heroCore(HeroStage stage, bool hot);
struct HeroHalo {
    enum class Kind { none, glow, breathing };
    Kind kind = Kind::none;
    double opacity = 1;  // the glow's, or the breathing halo's strength
    double scale = 1;
    bool operator==(const HeroHalo&) const = default;
};
HeroHalo heroHalo(HeroStage stage, bool hot, float level, bool animates, bool reduceMotion);

// "1 hour, 1 second": whole units spelled out, zero units left out; "0 seconds" for 0 and
// below.
std::string heroSpeech(std::int64_t seconds);
// The caption's title line; while recording the clock.
std::string heroCaptionTitle(HeroStage stage, std::int64_t elapsedSeconds);
// The saved stage's line: "In your library" under a second, else the clock and " recorded".
std::string heroSavedLine(std::int64_t elapsedSeconds);

}  // namespace quillbay
