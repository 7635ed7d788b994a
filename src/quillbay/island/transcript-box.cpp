/*
 * Joins the session's settled runs and its still changing words into one text and shows it in a
 * clipped box that keeps the newest lines in view. LiveTranscriptBox watches the presentation for
 * the enlarged state and derives a TranscriptBox value from the session; that value's body builds
 * the view. A custom layout decides whether the text hangs from the top or is pushed up to show
 * its end.
 */
#include "quillbay/island/transcript-box.hpp"

#include <limits>

#include "platform/ui/state.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/island/presentation.hpp"
#include "quillbay/island/record-hero.hpp"
#include "quillbay/island/session-slice.hpp"
#include "quillbay/panel/live-transcript-window.hpp"
#include "quillbay/recording/session.hpp"

namespace quillbay {

using namespace platform::ui;

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

// The text from its top while it fits the box, else its last lines, cut at the top.
class TopOrBottomLayout final : public Layout {
public:
    Size sizeThatFits(ProposedSize proposal, LayoutSubviews& subviews) const override {
        // The text is measured at the proposed width with no height limit, giving its full wrapped
        // height; a proposed dimension then wins over the measured one.
        const Size text = subviews.count() ? subviews.sizeThatFits(0, {proposal.width, std::nullopt}) : Size{};
        return {proposal.width.value_or(text.width), proposal.height.value_or(text.height)};
    }
    void placeSubviews(const Rect& bounds, ProposedSize, LayoutSubviews& subviews) const override {
        if (!subviews.count()) return;
        const Size text = subviews.sizeThatFits(0, {bounds.width, std::nullopt});
        // Text 80 points high in a box of 53 starts 27 points above the box, so its last line
        // meets the bottom edge and the overflow is left for the clipping in body.
        const double y = text.height <= bounds.height ? bounds.y : bounds.y + bounds.height - text.height;
        subviews.place(0, {bounds.x, y}, {bounds.width, text.height});
    }
};

}  // namespace

// Runs are joined with nothing between them, so any spacing must already be in their text. The
// blank depends on there being a run, not on that run having text.
std::string transcriptText(const std::vector<transcription::LivePanelRun>& runs, const std::string& volatileText) {
    std::string text;
    for (const auto& run : runs) text += run.text;
    if (!volatileText.empty()) {
        if (!runs.empty()) text += ' ';
        text += volatileText;
    }
    return text;
}

View TranscriptBox::body() const {
    // The waiting text shows only while there is no transcript at all; the first word replaces it
    // and the colour changes with it.
    const bool waiting = text.empty() && waitingFor;
    View words = Text(waiting ? *waitingFor : text)
                     .font(Hero::transcript)
                     .lineSpacing(lineSpacing)
                     .foregroundColor(waiting ? Ink::coral : Ink::primary)
                     .fixedSize(false, true)
                     .frame(FrameSpec().maxWidth(infinity).alignment(Alignment::leading()));
    FrameSpec box = FrameSpec().maxWidth(infinity).minHeight(height).alignment(Alignment::topLeading());
    // Minimum and maximum are both 53 here, so the box keeps its height as text arrives; when
    // expanded, 53 is only the least.
    if (!expanded) box = box.maxHeight(height);
    else box = box.maxHeight(infinity);
    // The layout has no state of its own, so one instance serves every box.
    static const auto layout = std::make_shared<TopOrBottomLayout>();
    return CustomLayout("transcript", layout, {words}).frame(box).clipped();
}

View LiveTranscriptBox(std::shared_ptr<SessionModel> session, std::shared_ptr<Presentation> presentation,
                       std::optional<std::string> waitingFor) {
    struct Props {
        std::shared_ptr<SessionModel> session;
        std::shared_ptr<Presentation> presentation;
        std::optional<std::string> waitingFor;
        // Session and presentation compare by pointer, so a change inside either leaves the props
        // equal; such changes have to arrive through observe and followSession.
        bool operator==(const Props& o) const {
            return session == o.session && presentation == o.presentation && waitingFor == o.waitingFor;
        }
    };
    return Component<Props>("LiveTranscriptBox", Props{std::move(session), std::move(presentation), std::move(waitingFor)},
                            [](const Props& p, ViewContext& context) {
                                // Without this, enlarging or shrinking the transcript would not
                                // run the body again, and the captured expanded flag would stay
                                // old.
                                context.observe(*p.presentation);
                                const bool expanded = p.presentation->transcriptExpanded();
                                return followSession<TranscriptBox>(
                                    "TranscriptText", p.session,
                                    [waiting = p.waitingFor, expanded](const Session& s) {
                                        // Only the tail of the runs is joined, which limits the
                                        // text to lay out in a long recording.
                                        return TranscriptBox{transcriptText(LiveTranscriptWindow::tail(s.panelRuns.get(), 2000), s.volatileText.get()),
                                                             waiting, expanded};
                                    },
                                    [](const TranscriptBox& box) { return View(box); });
                            });
}

}  // namespace quillbay
