/*
 * Draws the Ask-AI pill and the hint line that goes with it. Both get their sources through
 * askAISourcesOf(), which also subscribes the component being drawn, and both look up feedback by
 * scope, so they tell of the same copy. The decisions are made in shown() and line(), which work
 * on plain values, and the bodies turn the answer into views. savedCardAskAI() packs the two as a
 * pair of factories.
 */
#include "quillbay/ai/view/ask-ai-controls.hpp"

#include <memory>

#include "platform/ui/announcer.hpp"
#include "platform/ui/state.hpp"
#include "quillbay/ai/model/ask-ai-words.hpp"
#include "quillbay/ai/view/ask-ai-panel-ink.hpp"
#include "quillbay/design/accent-badge.hpp"
#include "quillbay/design/cross-fade.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "quillbay/design/pill-button.hpp"
#include "quillbay/design/type-scale.hpp"
#include "quillbay/design/when-shown.hpp"

namespace quillbay {

using namespace platform::ui;
using Feedback = AskAIActivity::Feedback;

namespace {

// Used for the status capsule and for the Ask button's label, so both start from the same height
// before insets are added.
constexpr double labelHeight = 16;
const Animation hintChange = Animation::easeOut(0.14);


// Radius and insets come from PillButton, so a status takes the shape of the button it replaces.
// The content shape is the whole capsule, not just the text, for the case where it serves as a
// button's label.
View statusCapsule(View content) {
    const Shape capsule = Shape::roundedRectangle(PillButton::cornerRadius);
    return content.font(TypeScale::label)
        .lineLimit(1)
        .fixedSize()
        .frame(std::nullopt, labelHeight)
        .padding(EdgeInsets::symmetric(PillButton::horizontalInset, PillButton::verticalInset))
        .background(ZStack({Fill(capsule, AskAIPanelInk::statusFill), StrokeBorder(capsule, AskAIPanelInk::statusEdge, 1)}))
        .contentShape(capsule);
}

}  // namespace

// Only draws; any behaviour comes from the caller. AIStatusPill passes false for opens, while
// AskAIPill passes true and wraps the label in a button, for which the arrow is the visible cue.
View AIStatusLabel::body() const {
    std::vector<View> items{HStack({SymbolImage("sparkles").foregroundColor(AskAIPanelInk::accent),
                                    Text(text).foregroundColor(AskAIPanelInk::statusText)},
                                   VerticalAlignment::center, 4)};
    if (opens)
        items.push_back(SymbolImage("arrow.up.right").font(TypeScale::microGlyph).foregroundColor(AskAIPanelInk::statusText));
    return statusCapsule(HStack(std::move(items), VerticalAlignment::center, 4));
}

// The children are ignored by accessibility and replaced by one static text that joins label and
// help, so the explanation is heard without a pointer hovering over the pill.
View AIStatusPill::body() const {
    return View(AIStatusLabel{text, false})
        .help(help)
        .accessibilityElement(AccessibilityChildren::ignore)
        .accessibilityRole(AccessibilityRole::staticText)
        .accessibilityLabel(text + ". " + help);
}

AskAIPill::Shown AskAIPill::shown(const std::optional<Feedback>& feedback, Readiness readiness, bool opensNote, const AIScope& scope,
                                  const std::vector<AIApp>& catalogue) {
    using Kind = Shown::Kind;
    // Feedback outranks readiness: a copy that has just succeeded shows its badge even if the
    // recording is marked as transcribing. Readiness counts again once the feedback is gone.
    if (feedback) {
        if (std::holds_alternative<AskAI::Copied>(*feedback)) return {Kind::copiedBadge, "Copied for AI", {}, true};
        if (const auto* refused = std::get_if<AskAI::NotReady>(&*feedback))
            return {Kind::statusPill, AskAIWords::shortText(refused->reason),
                    AskAIWords::sentence(refused->reason, refused->mode, scope, catalogue), true};
        return {Kind::askButton, "Ask AI", {}, false};  // working: a second press cannot start a second copy
    }
    switch (readiness) {
    case Readiness::unknown: break;
    case Readiness::transcribing:
        return {Kind::statusPill, "Transcribing\u2026",
                "Enhanced transcript is making this recording's transcript now. Ask AI works once it's done.", true};
    case Readiness::noTranscript:
        // With a callback to open the note the status becomes a button; without one it stays a
        // plain pill whose help explains what can be done.
        if (opensNote) return {Kind::openNote, "No transcript", "This recording has no transcript. Open it in the Library.", true};
        return {Kind::statusPill, "No transcript",
                "This recording has no transcript, so Ask AI has nothing to copy. Enhanced transcript can make one.", true};
    }
    // An unknown readiness does not block the press; the copy itself can still be refused, and
    // that refusal then arrives as feedback.
    return {Kind::askButton, "Ask AI", {}, true};
}

View AskAIPill::body() const {
    return Component<AskAIPill>("AskAIPill", *this, [](const AskAIPill& pill, ViewContext& context) {
        const AskAISources& sources = askAISourcesOf(context);
        // Whether the callback is set is passed as a flag, so the openNote kind is chosen only
        // when there is something to call.
        const Shown shown = AskAIPill::shown(sources.feedback(pill.scope), pill.readiness, bool(pill.onOpenNote), pill.scope,
                                             sources.catalogue());
        switch (shown.kind) {
        case Shown::Kind::copiedBadge: return View(CopiedBadge{shown.text, AskAIPanelInk::accent});
        case Shown::Kind::statusPill: return View(AIStatusPill{shown.text, shown.help});
        case Shown::Kind::openNote: {
            // The label already draws its own capsule, so this style returns it unchanged; a
            // PillButton here would put a second one around it.
            ButtonStyle plain = [](const ButtonConfiguration& configuration, ViewContext&) { return configuration.label; };
            return Button(pill.onOpenNote, AIStatusLabel{shown.text, true}, plain)
                .help(shown.help)
                .accessibilityLabel("No transcript. Open the recording in the Library.");
        }
        case Shown::Kind::askButton: break;
        }
        const PillButton style{false, AskAIPanelInk::accent, false, PillButton::PressTreatment::darken};
        View label = HStack({SymbolImage("sparkles").accessibilityHidden(), Text(shown.text)}, VerticalAlignment::center, 4)
                         .frame(std::nullopt, labelHeight);
        // Disabled only while a copy is running, the one case where shown() returns an Ask button
        // that is not enabled.
        return Button(pill.onAsk, label, style)
            .disabled(!shown.enabled)
            .help("Copy this recording for your AI app")
            .accessibilityLabel(shown.text)
            .accessibilityHint("Copies this recording for your AI app");
    });
}

// Gives no line while a copy is running, so the hint is empty until the outcome is there. The flag
// marks a refusal and selects the colour in body().
std::optional<AskAIHint::Line> AskAIHint::line(const std::optional<Feedback>& feedback, const AIScope& scope,
                                               const std::vector<AIApp>& catalogue) {
    if (!feedback) return std::nullopt;
    if (const auto* copied = std::get_if<AskAI::Copied>(&*feedback)) return Line{AskAIWords::copied(*copied), false};
    if (const auto* refused = std::get_if<AskAI::NotReady>(&*feedback))
        return Line{AskAIWords::sentence(refused->reason, refused->mode, scope, catalogue), true};
    return std::nullopt;
}

View AskAIHint::body() const {
    return Component<AskAIHint>("AskAIHint", *this, [](const AskAIHint& hint, ViewContext& context) {
        const bool offscreen = context.environment(offscreenRender);
        const AskAISources& sources = askAISourcesOf(context);
        const auto line = AskAIHint::line(sources.feedback(hint.scope), hint.scope, sources.catalogue());
        // What the hint said last; none before its first drawing.
        const auto said = context.state("said", std::make_shared<std::optional<std::string>>());
        const std::string text = line ? line->text : std::string();
        View heard = WhenShown("said:" + text, [said = said.get(), text, offscreen] {
            // Speaks only when the text changes after the first drawing, so a hint that appears
            // with its message already there stays silent, as does an offscreen render. An empty
            // text is not spoken but is still stored: after a message has cleared, the same
            // message differs from "" and is announced again.
            if (*said && **said != text && !text.empty() && !offscreen) Announcer::shared().announce(text);
            *said = text;
        });
        // A new line fades in over the one it replaces (or over nothing), a line that goes fades out.
        View shown;
        if (line)
            shown = Text(line->text)
                        .font(TypeScale::caption)
                        .foregroundColor(line->refused ? AskAIPanelInk::hintNotReady : AskAIPanelInk::hintCopied)
                        .multilineTextAlignment(TextAlignment::center)
                        .lineLimit(2)
                        .fixedSize(false, true);
        // The key contains the text, so a changed sentence counts as new content to fade to, not
        // just a line appearing or going. The announcing view sits in the background so that it is
        // present without a line too, which is how the empty text gets recorded.
        return CrossFade(line ? "line:" + text : "none", shown, hintChange).background(heard);
    });
}

const AskAISources& askAISourcesOf(ViewContext& context) {
    const AskAISources& sources = AskAISources::of(context.environment(askAISources));
    // Subscribes the component being drawn to whatever can change the answers; a component that
    // read the sources without this would not be redrawn when feedback arrives or clears.
    for (ObservableObject* followed : sources.follows()) context.observe(*followed);
    return sources;
}

// The hint needs only the scope, as it has nothing to press; the pill also takes the readiness and
// both callbacks. An empty onOpenNote is allowed and turns the missing transcript button into a
// plain status.
AskAISlot savedCardAskAI() {
    return {[](const AIScope& scope, AskAIReadiness readiness, std::function<void()> onAsk, std::function<void()> onOpenNote) {
                return View(AskAIPill{scope, readiness, std::move(onAsk), std::move(onOpenNote)});
            },
            [](const AIScope& scope) { return View(AskAIHint{scope}); }};
}

}  // namespace quillbay
