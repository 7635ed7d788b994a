#pragma once
// The library's small building blocks, shared by the library's rows and the note screen: a
// speaker's chip, a tag for one of a note's people, projects, topics or states, the badge of
// a screen recording and a turning spinner. Each is drawn from its fields alone.

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "platform/ui/color.hpp"
#include "platform/ui/view.hpp"
#include "quillbay/store/library-timeline.hpp"

namespace quillbay {

// A star of four points in the square it is given, its waist a quarter of the side: the
// mark of a name found by voice.
platform::ui::Shape fourPointedStar();

struct SpeakerChip {
    enum class Mark { none, recognised, suggested };

    std::string label;                // as the transcript writes it; its last word is the number
    std::optional<std::string> name;  // a known or suggested name
    Mark mark = Mark::none;

    // Coral, sky, lilac, sage, honey: the live panel's speaker names use the same colours.
    static const std::array<platform::ui::Color, 5>& palette();
    // Speaker n of the label takes palette entry (n - 1) mod 5; below 1, or no number, coral.
    static platform::ui::Color tint(std::string_view label);

    // What the chip shows and what it says.
    std::string shown() const;
    std::string spoken() const;

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
    bool operator==(const SpeakerChip&) const = default;
};

struct LibraryChipView {
    LibraryChip chip;

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
    bool operator==(const LibraryChipView&) const = default;
};

struct LibraryVideoBadge {
    std::string duration;  // already formatted; empty shows "Video"

    std::string spoken() const;
    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
    bool operator==(const LibraryVideoBadge&) const = default;
};

struct LibrarySpinner {
    platform::ui::Color tint;
    double size = 16;

    // An eighth of the side, 1.5 points at least.
    static double lineWidth(double size) { return std::max(size * 0.125, 1.5); }

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
};

}  // namespace quillbay
