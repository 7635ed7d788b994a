/*
 * Mirrors two user defaults in fields that observers can follow.
 */
#include "quillbay/ai/model/ai-choice.hpp"

#include "platform/defaults/user-defaults.hpp"
#include "quillbay/ai/model/ask-ai.hpp"

namespace quillbay {

AIChoice& AIChoice::shared() {
    // Allocated once and not deleted, so no destructor runs at exit.
    static AIChoice* choice = [] {
        auto* made = new AIChoice;
        made->reload();
        return made;
    }();
    return *choice;
}

void AIChoice::reload() {
    const auto& defaults = AskAI::environment().defaults;
    assign(modeID_, defaults->string(modeKey));
    assign(includeMedia_, defaults->boolean(includeMediaKey).value_or(false));
}

void AIChoice::setIncludeMedia(bool on) {
    // If this write throws, the field keeps its old value and no observer is notified.
    AskAI::environment().defaults->setBool(includeMediaKey, on);
    assign(includeMedia_, on);
}

}  // namespace quillbay
