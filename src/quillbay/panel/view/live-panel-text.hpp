#pragma once
// The live transcript as the panel draws it: plain runs as words, pending ones fainter, and
// every speaker label as a pill (a tinted capsule with a dot and the speaker's title) that
// links to the speaker menu of its line. The text is a plain value; the pill renderer draws
// it through the view layer's styled text.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/styled-text.hpp"
#include "transcription/live-panel.hpp"

namespace quillbay {

// What marks a speaker label: its colour at full strength and whether its run is pending.
struct SpeakerPill {
    platform::ui::Color tint;
    bool pending = false;
    bool operator==(const SpeakerPill&) const = default;
};

struct LivePanelTextRun {
    platform::ui::TextRun text;
    std::optional<SpeakerPill> pill;  // on a speaker label only; its text is marked
    bool operator==(const LivePanelTextRun&) const = default;
};

namespace LivePanelText {

// The link of the run at an index of the shown runs; none: the label is not clickable.
using Link = std::function<std::optional<std::string>(std::int64_t index, const transcription::LivePanelRun& run)>;

// The runs as panel text, numbers giving each label's speaker number by slot (1 for a slot
// it lacks), then tail as it is given. A plain first run ending in "] " is the leftover of a
// label the window cut, and is not shown. Line feeds a label starts with come before its pill.
std::vector<LivePanelTextRun> text(const std::vector<transcription::LivePanelRun>& runs,
                                   const std::map<std::string, std::int64_t>& numbers,
                                   std::vector<platform::ui::TextRun> tail, const Link& link);

// A label's title: without its brackets, "speaker n" capitalised when n is its number.
std::string title(std::string_view label, std::int64_t number);

}  // namespace LivePanelText

namespace SpeakerPillRenderer {

// The capsule and dot behind one line piece of a pill.
void draw(platform::ui::GraphicsContext& context, const platform::ui::RunPiece& piece, const SpeakerPill& pill);

// The text with its pills drawn behind the labels; onLink hears a clicked label's link.
platform::ui::View view(std::vector<LivePanelTextRun> text, std::function<void(const std::string& link)> onLink = {});

}  // namespace SpeakerPillRenderer

}  // namespace quillbay
