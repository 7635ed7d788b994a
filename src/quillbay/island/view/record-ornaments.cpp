/*
 * These views draw the recorder tab's lane of level bars, the saved card's close button and the
 * transcript preview. The plain views take values and draw them; the two live functions wrap them
 * in components that observe the presentation and read the session. The presentation decides
 * whether there is anything to follow or press, so a hidden or closed panel costs no meter redraws
 * and takes no presses. What a press does goes through a weak pointer to the session model, so a
 * button left on screen cannot keep that model alive.
 */
#include "quillbay/island/view/record-ornaments.hpp"

#include <limits>

#include "platform/ui/state.hpp"
#include "platform/unicode/unicode.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/type-scale.hpp"
#include "quillbay/design/waveform.hpp"
#include "quillbay/island/view/session-slice.hpp"
#include "quillbay/panel/model/presentation.hpp"
#include "quillbay/recording/model/session-model.hpp"
#include "quillbay/recording/model/session.hpp"

namespace quillbay {

using namespace platform::ui;

namespace {

// Built once, on the first call, with Session::meterHistory zeros, and shared by later calls. The
// lane then has as many bars at rest as a full history gives it, so its layout does not jump when
// real levels take over.
const std::vector<float>& restingLevels() {
    static const std::vector<float> levels(Session::meterHistory, 0.0f);
    return levels;
}

}  // namespace

View WaveLane::body() const {
    // The background comes after the frames, so the card covers the whole lane height and width
    // and not just the bars. The lane is decoration and is hidden from assistive technology.
    return View(Waveform{levels, Waveform::Style::lane, live ? Ink::coral : Ink::faint})
        .padding(EdgeInsets{0, 12, 0, 12})
        .frame(FrameSpec().maxWidth(infinity))
        .frame(std::nullopt, height)
        .background(Fill(Shape::roundedRectangle(10, CornerStyle::continuous), Ink::card))
        .accessibilityHidden();
}

View LiveWaveLane(std::shared_ptr<SessionModel> session, std::shared_ptr<Presentation> presentation, bool live) {
    struct Models {
        std::shared_ptr<SessionModel> session;
        std::shared_ptr<Presentation> presentation;
        bool live;
        bool operator==(const Models& o) const {
            // Models are compared by identity, not by content: two values are equal when they
            // point at the same session and presentation and agree on live.
            return session.get() == o.session.get() && presentation.get() == o.presentation.get() && live == o.live;
        }
    };
    return Component<Models>("LiveWaveLane", Models{std::move(session), std::move(presentation), live},
                             [](const Models& m, ViewContext& context) {
                                 context.observe(*m.presentation);
                                 // This returns before the follower is made, so while the content
                                 // is hidden nothing here listens to the levels. The presentation
                                 // is observed above, and its next change brings the lane back to
                                 // real levels.
                                 if (!m.presentation->contentShown()) return View(WaveLane{restingLevels(), m.live});
                                 // Drawn again only when the levels change, not at every change of the session.
                                 return followSession<WaveLane>(
                                     "WaveLaneLevels", m.session, [live = m.live](const Session& s) { return WaveLane{s.levels.get(), live}; },
                                     [](const WaveLane& lane) { return View(lane); });
                             });
}

View CloseCardButton::body() const {
    struct Props {
        CloseCardButton button;
    };
    // Props has no equality because the button carries a std::function, which cannot be compared.
    return Component<Props>("CloseCardButton", Props{*this}, [](const Props& props, ViewContext& context) {
        const CloseCardButton& b = props.button;
        auto hovering = context.state("hovering", false);
        const bool hot = hovering.get();
        const Animation motion = Animation::easeOut(0.12);
        const Color ink = context.animatedColor("ink", hot ? Ink::primary : Ink::secondary, motion);
        const Color fill = context.animatedColor("fill", hot ? Ink::controlHover : Ink::control, motion);
        View label = SymbolImage("xmark")
                         .font(Font::system(10, FontWeight::bold))
                         .foregroundColor(ink)
                         .frame(side, side)
                         .background(Fill(Shape::circle(), fill))
                         .contentShape(Shape::circle());
        // The flag and the action are copied out, so the closures below do not refer to props,
        // which is only borrowed for this call.
        const bool live = b.respondsToEscape;
        auto action = b.action;
        View button = Button([live, action] { if (live && action) action(); }, label)
                          .onHover([hovering](bool inside) { hovering.set(inside); })
                          .help("Close (Esc)")
                          .accessibilityLabel("Close")
                          .accessibilityHint("Back to Start recording. The note stays in your library.");
        // Without respondsToEscape the button is returned before the shortcut is attached, so
        // Escape is not claimed here while the card is not live.
        if (!live) return button.allowsHitTesting(false);
        return button.keyboardShortcut(Key::escape, [action] {
            if (action) action();
            return true;
        });
    });
}

View LiveCloseCardButton(std::shared_ptr<SessionModel> session, std::shared_ptr<Presentation> presentation) {
    struct Models {
        std::shared_ptr<SessionModel> session;
        std::shared_ptr<Presentation> presentation;
        bool operator==(const Models& o) const { return session.get() == o.session.get() && presentation.get() == o.presentation.get(); }
    };
    return Component<Models>("LiveCloseCardButton", Models{std::move(session), std::move(presentation)}, [](const Models& m, ViewContext& context) {
        context.observe(*m.presentation);
        const Presentation& p = *m.presentation;
        // Both conditions are needed: an expanded panel on another tab, or a recorder tab in a
        // closed panel, must not let Escape dismiss the saved recording.
        const bool live = p.mode() == Presentation::Mode::recorder && p.expanded();
        return View(CloseCardButton{live, [weak = std::weak_ptr<SessionModel>(m.session)] {
                                        if (auto model = weak.lock()) model->session().dismissSaved();
                                    }});
    });
}

std::string TranscriptPreview::cut(const std::string& text) {
    // The cut falls on a grapheme boundary, never inside a character. The clusters point into
    // text, so the end of the last one kept, less the start of text, is the byte length to keep.
    // With 500 two-byte letters, cluster 479 starts at byte 958 and ends at 960, and 960 bytes are
    // returned. Text of 480 clusters or fewer comes back unchanged.
    const auto clusters = platform::graphemeClusters(text);
    if (clusters.size() <= characterLimit) return text;
    const auto& last = clusters[characterLimit - 1];
    return text.substr(0, std::size_t(last.data() + last.size() - text.data()));
}

View TranscriptPreview::body() const {
    return Text(cut(text))
        .font(TypeScale::body)
        .foregroundColor(Ink::secondary)
        .lineLimit(3)
        .lineSpacing(2)
        .truncationMode(TruncationMode::tail)
        .frame(FrameSpec().maxWidth(infinity).alignment(Alignment::leading()))
        .padding(EdgeInsets{10, 12, 10, 12})
        .background(Fill(Shape::roundedRectangle(10, CornerStyle::continuous), Ink::card));
}

Animation HeroStageAnimation::animation(bool reduceMotion) const { return Animation::easeInOut(reduceMotion ? 0.18 : 0.26); }

}  // namespace quillbay
