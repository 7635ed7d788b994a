#pragma once
// The motion model of the panel body: the three presets and their spring tunings per kind
// of change, the transition record the island view samples every frame, the search for the
// moment a transition rests, the room the panel window leaves for overshoot, the closing
// spring's landing time, the animations of the presentation and the content, and the
// settle delays. Pure functions of their inputs, the process-wide preset and the desktop's
// Reduce Motion setting (read afresh at every motion); main thread only.

#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/ui/animation.hpp"
#include "platform/ui/geometry.hpp"

namespace quillbay {

// The body outline at one moment: its size, and its centre's offset from the window's centre.
struct Silhouette {
    platform::ui::Size size;
    double offsetX = 0;
    bool operator==(const Silhouette&) const = default;
};

struct Motion {
    enum class Preset { bouncy, springy, subtle };
    static constexpr Preset allPresets[] = {Preset::bouncy, Preset::springy, Preset::subtle};
    static std::string_view rawValue(Preset preset);
    // The stored preference: "springy", "subtle", else bouncy.
    static Preset presetNamed(std::optional<std::string_view> stored);

    enum class Kind { reveal, resize, collapse };

    // One spring: its perceptual duration in seconds and its bounce.
    struct Axis {
        double duration = 0;
        double bounce = 0;
        bool operator==(const Axis&) const = default;
        auto operator<=>(const Axis&) const = default;
    };

    struct Tuning {
        Axis height;
        Axis width;
        double squash = 0;  // how far the width bulges while the height still moves
        bool lands = false;  // the height bounces back off its target instead of passing it
        bool operator==(const Tuning&) const = default;
    };
    static Tuning tuning(Preset preset, Kind kind);

    // Fractions of the way from a transition's start to its target.
    struct Progress {
        double width = 0;
        double height = 0;
        double offset = 0;
        bool operator==(const Progress&) const = default;
    };

    // Rates in points per second, shaped as a silhouette.
    struct Velocity {
        double width = 0;
        double height = 0;
        double offsetX = 0;
        bool operator==(const Velocity&) const = default;
    };

    struct Transition {
        Silhouette from;
        Silhouette to;
        Tuning tuning;
        std::optional<double> eased;  // a plain ease-in-out of this length instead of springs
        double start = 0;  // seconds on the panel's clock
        Velocity velocity;
        double duration = 0;  // seconds after start at which the body rests

        Progress progress(double age) const;
        double restTime() const;
        // The outline drawn at a moment of the panel's clock (the target once it rests).
        Silhouette silhouette(double at) const;
        bool isRunning(double at) const { return at - start < duration; }
        bool operator==(const Transition&) const = default;
    };

    // The transition of a change of the body's target: from what is drawn now (the running
    // transition sampled at now, else current), carrying the running one's velocity, with
    // the current preset's tuning, or a plain ease while Reduce Motion is on.
    static Transition transition(Kind kind, const std::optional<Transition>& running, Silhouette current, Silhouette to,
                                 double now);

    // Seconds after a collapse starts at which the closing height first reaches the closed
    // size (at most the first grid time at or past 1 s); cached per preset.
    static double landing(Preset preset);

    struct Room {
        double bottom = 0;
        double side = 0;
        bool operator==(const Room&) const = default;
    };
    // The room the panel window needs below and beside the largest body so the reveal's
    // overshoot is never cut; cached per sizes and preset.
    static Room overshootRoom(platform::ui::Size closed, platform::ui::Size largest, Preset preset);
    static Room measureRoom(platform::ui::Size closed, platform::ui::Size largest, Preset preset);

    // Seconds to wait after a motion before the panel counts as settled.
    static double settle(Kind kind);
    // The animation of the presentation changes that go with a motion.
    static platform::ui::Animation animation(Kind kind);
    // The panel content fading in (appearing) or out.
    static platform::ui::Animation contentAnimation(bool appearing);

    // The content's fade timing of a preset.
    struct Content {
        double delay = 0;
        Axis arrival;
        bool springs = false;  // the arrival is a spring, else an ease-out
        double scale = 1;  // the content's starting scale
        double offsetY = 0;  // its starting vertical offset; negative is upward
        double departure = 0;

        static Content of(Preset preset);
        // How far the content has arrived t seconds after the body began to open (a spring
        // may pass 1), and how far it has left t seconds after it began to close.
        double arrived(double t) const;
        double departed(double t) const;
        bool operator==(const Content&) const = default;
    };

    // The sampling grid of the searches.
    static constexpr double gridStep = 1.0 / 240;
    // A spring's eased durations while Reduce Motion is on.
    static double easedDuration(Kind kind) { return kind == Kind::collapse ? 0.2 : 0.26; }

    // Process-wide, main thread only: the preset (set once at start-up) and the caches.
    static Preset preset;
    struct RoomKey {
        double closedWidth = 0;
        double closedHeight = 0;
        double largestWidth = 0;
        double largestHeight = 0;
        Preset preset = Preset::bouncy;
        auto operator<=>(const RoomKey&) const = default;
    };
    static std::map<RoomKey, Room> rooms;
    static std::map<Preset, double> landings;

    // The spring of an axis.
    static platform::ui::Spring spring(const Axis& axis);
};

}  // namespace quillbay
