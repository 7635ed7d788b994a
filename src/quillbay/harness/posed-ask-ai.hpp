#pragma once
// The Ask-AI controls in a fixed state for the render and film harnesses and the controls'
// tests: the sources they read given fixed answers, the saved card's pill told which notes
// are being transcribed, and the Use-with-AI section's emptying question reached by its
// own button.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quillbay/ai/model/ask-ai-activity.hpp"
#include "quillbay/ai/view/ask-ai-controls.hpp"
#include "quillbay/harness/resting-input.hpp"

namespace quillbay::harness {

// Every field absent reads as the running application does.
struct AskAIPose {
    // Present: the feedback by scope key (AskAIActivity::key), a scope not in it at rest.
    std::optional<std::map<std::string, AskAIActivity::Feedback>> feedback;
    std::optional<std::vector<AIApp>> catalogue;
    // The outer absence reads the choice; an inner one is no mode chosen.
    std::optional<std::optional<std::string>> modeID;
    std::optional<bool> includeMedia;
    std::optional<std::filesystem::path> storeRoot;
    // True: the section's "Empty the folder…" has been pressed.
    std::optional<bool> confirmingEmpty;
    // The recordings enhanced transcription is making now.
    std::optional<std::set<std::string>> transcribingNoteIDs;

    bool operator==(const AskAIPose&) const = default;
};

// The sources that answer as the pose says, and live where it says nothing; a pose that
// fixes every answer follows nothing.
std::shared_ptr<const AskAISources> askAISourcesIn(const AskAIPose& pose);
// The saved card's pill and hint, the pill transcribing for the pose's recordings.
AskAISlot savedCardAskAI(const AskAIPose& pose);
// What is pressed to reach the pose: the emptying question's button.
std::vector<InputTarget> askAIPresses(const AskAIPose& pose);

}  // namespace quillbay::harness
