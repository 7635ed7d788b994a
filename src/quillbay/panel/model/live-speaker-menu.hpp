#pragma once
// The plain-data side of a live line's speaker menu: which speakers it offers in which
// order and with which titles, the links that name a run, and the gate that accepts edits
// only for the recording running now.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transcription/live-panel.hpp"

namespace quillbay {

// The menu of one line, a snapshot of the panel taken when its link was followed.
struct LiveSpeakerMenu {
    struct Speaker {
        std::string slot;
        std::int64_t number = 0;  // from 1
        std::string title;  // shown in the row
        bool current = false;  // the line's own slot

        bool operator==(const Speaker&) const = default;
    };

    static constexpr std::string_view changeTitle = "Change this line's speaker\u2026";
    static constexpr std::string_view newSpeakerTitle = "New speaker\u2026";

    // Slots numbered 1, 2, 3... by first appearance among the runs' blocks, as the panel's
    // labels are.
    static std::map<std::string, std::int64_t> numbers(const std::vector<transcription::LivePanelRun>& runs);

    LiveSpeakerMenu(transcription::LiveBlock block, const std::vector<transcription::LivePanelRun>& runs, const transcription::SlotNames& names, std::int64_t recording);

    transcription::LiveBlock block;
    std::int64_t number = 0;  // the line's speaker number; one past the others when its run is gone
    std::optional<std::string> name;
    std::vector<Speaker> speakers;  // every numbered slot, in number order
    std::map<std::int64_t, std::string> currentNames;  // number to name of each named numbered slot
    std::int64_t recording = 0;  // the edit gate's recording when the menu was built

    std::string nameTitle() const;
    std::string placeholder() const;
    std::string nameHeading() const;
    std::string initialName() const { return name.value_or(""); }
    bool offersMove() const { return block.settled; }

    bool operator==(const LiveSpeakerMenu&) const = default;
};

// A step of the speaker card over the live transcript; every step carries the line's menu.
struct LiveSpeakerEditing {
    enum class Step { menu, moving, naming, newSpeaker };
    Step step = Step::menu;
    LiveSpeakerMenu menu;

    // The steps that show a text field.
    bool isTyping() const { return step == Step::naming || step == Step::newSpeaker; }
    bool operator==(const LiveSpeakerEditing&) const = default;
};

namespace LivePanelLinks {

inline constexpr std::string_view scheme = "quillbay-live";

// "quillbay-live:block/" and the index; none for a run without a block.
std::optional<std::string> url(std::int64_t index, const transcription::LivePanelRun& run);
// The index a link names; none for any other text. The range is the caller's to check.
std::optional<std::int64_t> runIndex(std::string_view url);

}  // namespace LivePanelLinks

// Accepts live speaker edits only from menus of the recording that is running now.
struct LiveEditGate {
    std::int64_t recording = 0;  // the most recent recording's number, 0 before the first
    bool isRecording = false;

    void begin() {
        ++recording;
        isRecording = true;
    }
    void end() { isRecording = false; }
    bool acceptsName(std::int64_t from) const { return isRecording && from == recording; }
    bool acceptsMove(const transcription::LiveBlock& block, std::int64_t from) const { return acceptsName(from) && block.settled; }

    bool operator==(const LiveEditGate&) const = default;
};

}  // namespace quillbay
