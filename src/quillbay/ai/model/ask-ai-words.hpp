#pragma once
// Every sentence and short label the Ask-AI and Use-with-AI flows show, so that the panel's
// pill and hint, the Use-with-AI window, the settings and the library's toast all say the
// same thing in the same words. Pure functions: no state, no effects, no failure.

#include <optional>
#include <string>
#include <vector>

#include "quillbay/ai/model/ask-ai.hpp"

namespace quillbay::AskAIWords {

// After something was put on the pasteboard.
std::string copied(const AskAI::Copied& copied);
// The mode to recommend in place of one that does not open folders: the first folder mode
// of the same app, else the first of the catalogue; none when no mode opens folders.
std::optional<AIMode> folderMode(const AIMode& insteadOf, const std::vector<AIApp>& catalogue);
// The sentence recommending folderMode.
std::string switchSuggestion(const AIMode& from, const std::vector<AIApp>& catalogue);
// Why a hand-off was refused; the count of a too-long text in the user's number format.
std::string sentence(const AINotReady& reason, const AIMode& mode, const AIScope& scope,
                     const std::vector<AIApp>& catalogue);
// The few words of a status pill for the same reason.
std::string shortText(const AINotReady& reason);

}  // namespace quillbay::AskAIWords
