/*
 * Numbers the slots found in a live panel's runs, joins the numbers with the given names into the
 * rows of one line's speaker menu, and turns run indexes into links and back. The constructor
 * copies what it needs, so the menu stays as it was while the panel moves on.
 */
#include "quillbay/panel/model/live-speaker-menu.hpp"

#include <algorithm>

#include "platform/text/decimal-integer.hpp"

namespace quillbay {

using transcription::LiveBlock;
using transcription::LivePanelRun;
using transcription::SlotNames;

namespace {

constexpr std::string_view linkPrefix = "quillbay-live:block/";

std::string speakerWord(std::int64_t number) { return "Speaker " + std::to_string(number); }

}  // namespace

std::map<std::string, std::int64_t> LiveSpeakerMenu::numbers(const std::vector<LivePanelRun>& runs) {
    std::map<std::string, std::int64_t> out;
    for (const LivePanelRun& run : runs) {
        // The size is read before the insertion, and a slot already present keeps its number:
        // blocks with slots B, A, B give B 1 and A 2.
        if (run.block) out.try_emplace(run.block->slot, static_cast<std::int64_t>(out.size()) + 1);
    }
    return out;
}

LiveSpeakerMenu::LiveSpeakerMenu(LiveBlock lineBlock, const std::vector<LivePanelRun>& runs, const SlotNames& names,
                                 std::int64_t recordingNumber)
    : block(std::move(lineBlock)), recording(recordingNumber) {
    const auto numbered = numbers(runs);
    auto own = numbered.find(block.slot);
    // A line whose slot is no longer among the runs gets the next free number, 3 when two are
    // numbered.
    number = own != numbered.end() ? own->second : static_cast<std::int64_t>(numbered.size()) + 1;
    if (auto it = names.find(block.slot); it != names.end()) name = it->second;

    std::map<std::string, int> uses;
    for (const auto& [slot, n] : numbered) {
        if (auto it = names.find(slot); it != names.end()) ++uses[it->second];
    }
    std::vector<std::pair<std::string, std::int64_t>> byNumber(numbered.begin(), numbered.end());
    // The map iterates by slot text, so the rows need sorting by number.
    std::stable_sort(byNumber.begin(), byNumber.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    for (const auto& [slot, n] : byNumber) {
        std::string title = speakerWord(n);
        if (auto it = names.find(slot); it != names.end()) {
            // Two numbered slots sharing the name Ann become "Ann · Speaker 1" and "Ann · Speaker
            // 3"; a name used once stands alone.
            title = uses[it->second] > 1 ? it->second + " \u00B7 " + speakerWord(n) : it->second;
            currentNames[n] = it->second;
        }
        speakers.push_back({slot, n, std::move(title), slot == block.slot});
    }
}

std::string LiveSpeakerMenu::nameTitle() const {
    return name ? "Rename " + *name + "\u2026" : "Name " + speakerWord(number) + "\u2026";
}

std::string LiveSpeakerMenu::placeholder() const { return speakerWord(number); }

std::string LiveSpeakerMenu::nameHeading() const { return "Name " + speakerWord(number); }

std::optional<std::string> LivePanelLinks::url(std::int64_t index, const LivePanelRun& run) {
    if (!run.block) return std::nullopt;
    return std::string(linkPrefix) + std::to_string(index);
}

std::optional<std::int64_t> LivePanelLinks::runIndex(std::string_view url) {
    if (!url.starts_with(linkPrefix)) return std::nullopt;
    return platform::parseDecimalInteger(url.substr(linkPrefix.size()));
}

}  // namespace quillbay
