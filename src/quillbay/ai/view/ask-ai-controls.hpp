#pragma once
// The small views through which a recording goes to an AI app where recordings are shown:
// the pill that starts Ask AI (or says why it cannot, or that it just did), the sentence under
// it, the quiet status capsule, and the AI folder mark (ai-folder-mark.hpp). They never start
// work: the pill calls its host's onAsk, and all of them show the feedback AskAIActivity
// keeps per scope (read through the environment's AskAISources), so a copy started anywhere
// shows everywhere.

#include <functional>
#include <optional>
#include <string>

#include "platform/ui/view.hpp"
#include "quillbay/ai/model/ask-ai-activity.hpp"
#include "quillbay/ai/model/ask-ai-readiness.hpp"

namespace quillbay {

// The status capsule: sparkles, the words, and an arrow when pressing it opens something.
struct AIStatusLabel {
    std::string text;
    bool opens = false;

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }  // NOLINT: a view value
};

// The capsule on its own, read as one element: its words, then the help.
struct AIStatusPill {
    std::string text;
    std::string help;  // the tooltip

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }  // NOLINT: a view value
};

struct AskAIPill {
    using Readiness = AskAIReadiness;

    AIScope scope;
    Readiness readiness = Readiness::unknown;  // what the host knows of the transcript
    std::function<void()> onAsk;
    // With it, a recording without transcript offers to open the note.
    std::function<void()> onOpenNote;

    // What the pill shows: feedback first, the readiness only without any.
    struct Shown {
        enum class Kind { copiedBadge, statusPill, askButton, openNote };
        Kind kind = Kind::askButton;
        std::string text;  // the badge's title or the capsule's words
        std::string help;  // the status pill's
        bool enabled = true;  // the "Ask AI" button
        bool operator==(const Shown&) const = default;
    };
    static Shown shown(const std::optional<AskAIActivity::Feedback>& feedback, Readiness readiness, bool opensNote,
                       const AIScope& scope, const std::vector<AIApp>& catalogue);

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }  // NOLINT: a view value
};

// One or two centred lines: what was copied, or why nothing was; nothing otherwise. A new
// line is read out, except on the hint's first drawing and offscreen.
struct AskAIHint {
    AIScope scope;

    struct Line {
        std::string text;
        bool refused = false;  // drawn in honey
        bool operator==(const Line&) const = default;
    };
    static std::optional<Line> line(const std::optional<AskAIActivity::Feedback>& feedback, const AIScope& scope,
                                    const std::vector<AIApp>& catalogue);

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }  // NOLINT: a view value
};

// The environment's sources (askAISources), followed by the view that reads them.
const AskAISources& askAISourcesOf(platform::ui::ViewContext& context);

// Where the Ask-AI pill and its hint go on the saved card (none: nothing there).
struct AskAISlot {
    std::function<platform::ui::View(const tarnwick::AIScope& scope, AskAIReadiness readiness, std::function<void()> onAsk,
                                     std::function<void()> onOpenNote)>
        pill;
    std::function<platform::ui::View(const tarnwick::AIScope& scope)> hint;
};

// The saved card's pill and hint (recorder-stage.hpp).
AskAISlot savedCardAskAI();

}  // namespace quillbay
