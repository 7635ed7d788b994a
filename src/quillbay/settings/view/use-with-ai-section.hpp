#pragma once
// The settings' "Use with AI" section: which AI app and mode Ask AI uses, the AI folder (its
// count, showing it, a prompt for it, emptying it after a question, whether its copies take
// audio and video) and a prompt for the whole library, each with the answer to the last
// request made from it. It reads the environment's AskAISources; the folder's members are
// always the library's.

#include <memory>
#include <vector>

#include "platform/ui/view.hpp"
#include "quillbay/ai/model/ask-ai.hpp"

namespace quillbay {
class Library;
}

namespace quillbay::settings {

struct UseWithAISection {
    std::shared_ptr<Library> library;
    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
    bool operator==(const UseWithAISection&) const = default;
};

// "Copy prompt" for a scope, or the copied badge while its copy shows; off while it works.
struct CopyPromptButton {
    AIScope scope;
    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
    bool operator==(const CopyPromptButton&) const = default;
};

// The answer to the scope's last request: what was copied, or why nothing was, with
// "Change app" where another app would do. A new sentence is announced (never offscreen).
struct SettingsAIHint {
    AIScope scope;
    std::vector<AIApp> catalogue;
    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
    bool operator==(const SettingsAIHint&) const = default;
};

// The folder card's subtitle for n members.
std::string aiFolderSubtitle(std::size_t members);

}  // namespace quillbay::settings
