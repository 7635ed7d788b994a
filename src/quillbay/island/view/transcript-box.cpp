/*
 * Shows the live transcript in a box that follows the newest words until the reader scrolls back.
 * LiveTranscriptBox observes the presentation and the reading state, gathers their values into a
 * BoxSlice, and followSession adds the session's fields; the text is rebuilt when that slice
 * differs. Scroll reports go from liveScroll to TranscriptReading, whose overflow, anchor and
 * scroll request come back as the fade, the Live button and the next jump to the end. An offscreen
 * render uses a plain layout instead of the scroll view and leaves the reading state alone.
 */
#include "quillbay/island/view/transcript-box.hpp"

#include <functional>
#include <limits>

#include "platform/ui/state.hpp"
#include "quillbay/design/cross-fade.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "quillbay/design/type-scale.hpp"
#include "quillbay/design/when-shown.hpp"
#include "quillbay/panel/model/live-speaker-menu.hpp"
#include "quillbay/island/model/live-speaker-control.hpp"
#include "quillbay/panel/model/presentation.hpp"
#include "quillbay/island/view/record-hero.hpp"
#include "quillbay/island/view/session-slice.hpp"
#include "quillbay/island/view/transcript-reading.hpp"
#include "quillbay/recording/model/session.hpp"
#include "quillbay/program/trace.hpp"

namespace quillbay {

using namespace platform::ui;
using transcription::LivePanelRun;
using platform::ui::TextRun;

namespace {

// The text from its top while it fits the box, else its last lines, cut at the top.
class TopOrBottomLayout final : public Layout {
public:
    // The text is measured with the width alone, so it wraps and reports its full height; a
    // missing proposal on either axis falls back to the text's own size there.
    Size sizeThatFits(ProposedSize proposal, LayoutSubviews& subviews) const override {
        const Size text = subviews.count() ? subviews.sizeThatFits(0, {proposal.width, std::nullopt}) : Size{};
        return {proposal.width.value_or(text.width), proposal.height.value_or(text.height)};
    }
    void placeSubviews(const Rect& bounds, ProposedSize, LayoutSubviews& subviews) const override {
        if (!subviews.count()) return;
        const Size text = subviews.sizeThatFits(0, {bounds.width, std::nullopt});
        // Text 50 high in a box of 80 starts at the box's top. Text 200 high starts 120 above it,
        // so the last 80 points fall inside and the caller's clipping removes the rest.
        const double y = text.height <= bounds.height ? bounds.y : bounds.y + bounds.height - text.height;
        subviews.place(0, {bounds.x, y}, {bounds.width, text.height});
    }
};

// What the box is drawn from: the session's part and the box's own looks.
struct BoxSlice {
    std::vector<LivePanelRun> window;
    std::map<std::string, std::int64_t> numbers;
    std::string volatileText;
    bool recording = false;  // speaker pills are links only then
    std::size_t words = 0;  // a hash of the settled and the volatile text
    std::int64_t editsApplied = 0;
    bool offscreen = false;
    bool expanded = false;  // enlarged for reading
    bool panelOpen = false;
    bool reading = false;
    bool fades = false;
    bool operator==(const BoxSlice&) const = default;
};

// Shared objects compare by identity here: a change inside the session or the reading state does
// not make two values differ, and redraws for those come from observing them.
struct BoxModels {
    std::shared_ptr<SessionModel> session;
    std::shared_ptr<Presentation> presentation;
    std::shared_ptr<TranscriptReading> reading;
    std::shared_ptr<LiveSpeakerControl> speakers;
    std::optional<std::string> waitingFor;
    bool operator==(const BoxModels& o) const {
        return session == o.session && presentation == o.presentation && reading == o.reading && speakers == o.speakers &&
               waitingFor == o.waitingFor;
    }
};

// The text of the box; a click on a pill opens the speaker card when linked is set.
View words(const BoxSlice& slice, const BoxModels& m, bool linked) {
    // The waiting line gives way as soon as there is one settled run or any volatile text.
    const bool waiting = slice.window.empty() && slice.volatileText.empty() && m.waitingFor;
    View text;
    if (waiting) {
        text = Text(*m.waitingFor).foregroundColor(Ink::coral);
    } else {
        std::function<void(const std::string&)> onLink;
        // The link handler keeps its own copy of the window, so a click is resolved against the
        // runs the pills were drawn from even if the session has moved on since. Without linked or
        // a speaker control it stays empty.
        if (linked && m.speakers)
            onLink = [speakers = std::weak_ptr<LiveSpeakerControl>(m.speakers), window = slice.window](const std::string& url) {
                if (auto s = speakers.lock()) s->openSpeakerLink(url, window);
            };
        text = SpeakerPillRenderer::view(transcriptText(slice.window, slice.numbers, slice.volatileText, slice.recording), std::move(onLink));
    }
    return text.font(Hero::transcript)
        .lineSpacing(TranscriptBoxLook::lineSpacing)
        .fixedSize(false, true)
        .frame(FrameSpec().maxWidth(infinity).alignment(Alignment::leading()));
}

// The scroll view that follows the newest words and tells the reading state of every scroll.
View liveScroll(const BoxModels& m, const BoxSlice& slice) {
    struct Props {
        BoxModels models;
        BoxSlice slice;
        std::uint64_t request = 0;
        bool operator==(const Props&) const = default;
    };
    // The request number is part of the props, so a new number alone makes them differ and carries
    // a fresh scroll to the end into the view, even when the text is the same.
    return Component<Props>("TranscriptScroll", Props{m, slice, m.reading->scrollToEnd()}, [](const Props& p, ViewContext& context) {
        context.onAppear([] { program::Trace::log([] { return std::string("transcript scroll view appeared"); }); });
        // The state holds a pointer whose target is overwritten in place. Scroll positions are
        // thus remembered between passes without setting the state, which would ask for a redraw
        // at each scroll step.
        auto last = context.state("last", std::make_shared<TranscriptScroll>());
        ScrollViewOptions options;
        options.startsAtEnd = true;
        options.request = ScrollRequest{"bottom", ScrollRequest::Placement::bottom, p.request, std::nullopt};
        // The callbacks hold weak references, so one that arrives after its model is gone does
        // nothing and none of them keeps a model alive.
        auto reading = std::weak_ptr<TranscriptReading>(p.models.reading);
        auto session = std::weak_ptr<SessionModel>(p.models.session);
        auto presentation = std::weak_ptr<Presentation>(p.models.presentation);
        options.onGeometry = [reading, session, presentation, last](const ScrollGeometry& g) {
            auto r = reading.lock();
            auto s = session.lock();
            if (!r || !s) return;
            // Reported before the comparison below, so the overflow flag is kept up to date even
            // when the scroll value equals the last one.
            r->overflowChanged(g.content > g.container + TranscriptScroll::overflowTolerance);
            const TranscriptScroll now = TranscriptScroll::of(g.offset, g.content, g.container);
            const TranscriptScroll old = *last.get();
            // An unchanged position stops here. Otherwise the new one is stored before
            // geometryChanged runs, so a report arriving during that call is compared with the
            // latest position.
            if (now == old) return;
            *last.get() = now;
            // The last argument is only handed over: geometryChanged decides whether the box is
            // enlarged for reading.
            r->geometryChanged(old, now, s->session().panelRuns.get(), [presentation] {
                if (auto p = presentation.lock()) p->setTranscriptExpanded(true);
            });
        };
        options.onPhase = [reading](ScrollPhase phase) {
            if (auto r = reading.lock()) r->phaseChanged(phase);
        };
        // The clear strip one point high after the text carries the id that the scroll request
        // aims at, so the jump lands below the last line whatever the text holds. Renaming it on
        // one side only would break the following.
        View content = VStack({words(p.slice, p.models, true), ColorFill(Color::clear()).frame(std::nullopt, 1).id("bottom")},
                              HorizontalAlignment::leading, 0);
        return ScrollView(content, Axis::vertical, options);
    });
}

// What the box does when a value it follows changes: new words scroll to the end while
// following, an applied edit keeps the reader's place, a closing panel ends reading.
View boxReactions(const BoxModels& m, const BoxSlice& slice, bool expanded) {
    // Here expanded means that the panel is open; the caller passes slice.panelOpen, not the flag
    // for the enlarged box.
    auto reading = std::weak_ptr<TranscriptReading>(m.reading);
    auto session = std::weak_ptr<SessionModel>(m.session);
    return ZStack({WhenShown("words:" + std::to_string(slice.words),
                             [reading] {
                                 if (auto r = reading.lock()) r->wordsChanged();
                             }),
                   WhenShown("edits:" + std::to_string(slice.editsApplied),
                             [reading, session, edits = slice.editsApplied] {
                                 // Both run lists are read from the session when the action runs,
                                 // not taken from the slice, whose window may be just a part of
                                 // them.
                                 auto r = reading.lock();
                                 auto s = session.lock();
                                 if (r && s) r->reanchorAfterEdit(edits, s->session().runsBeforeEdit.get(), s->session().panelRuns.get());
                             }),
                   WhenShown(expanded ? "open" : "closed",
                             [reading, expanded] {
                                 auto r = reading.lock();
                                 // The key changes on opening too, but only closing ends the
                                 // reading.
                                 if (r && !expanded) r->stopReading();
                             })})
        .allowsHitTesting(false);
}

View liveButton(const std::shared_ptr<TranscriptReading>& reading) {
    View label = HStack({Text("Live"), SymbolImage("arrow.down")}, VerticalAlignment::center, 4)
                     .font(TypeScale::label)
                     .foregroundColor(Ink::primary)
                     .padding(EdgeInsets{3, 8, 3, 8})
                     .background(Fill(Shape::capsule(CornerStyle::continuous), Color::white(0.18)));
    return Button([weak = std::weak_ptr<TranscriptReading>(reading)] {
                      if (auto r = weak.lock()) r->stopReading();
                  },
                  label)
        .help("Follow the newest words");
}

}  // namespace

std::vector<LivePanelTextRun> transcriptText(const std::vector<LivePanelRun>& window, const std::map<std::string, std::int64_t>& numbers,
                                             const std::string& volatileText, bool recording) {
    // The space separates volatile words from settled ones and is left out when nothing precedes
    // them: a volatile "wor" gives the tail " ", "wor" after settled runs, and "wor" alone in an
    // empty window.
    std::vector<TextRun> tail;
    if (!volatileText.empty()) {
        if (!window.empty()) tail.push_back(TextRun{" ", {}, {}, {}, {}, false});
        tail.push_back(TextRun{volatileText, {}, Ink::secondary, Color::white(0.07), {}, false});
    }
    // Outside a recording the link function stays empty, so the pills are drawn without links.
    LivePanelText::Link link;
    if (recording) link = [](std::int64_t index, const LivePanelRun& run) { return LivePanelLinks::url(index, run); };
    return LivePanelText::text(window, numbers, std::move(tail), link);
}

View LiveTranscriptBox(std::shared_ptr<SessionModel> session, std::shared_ptr<Presentation> presentation,
                       std::shared_ptr<TranscriptReading> reading, std::shared_ptr<LiveSpeakerControl> speakers,
                       std::optional<std::string> waitingFor) {
    BoxModels models{std::move(session), std::move(presentation), std::move(reading), std::move(speakers), std::move(waitingFor)};
    return Component<BoxModels>("LiveTranscriptBox", std::move(models), [](const BoxModels& m, ViewContext& context) {
        context.observe(*m.presentation);
        context.observe(*m.reading);
        BoxSlice looks;
        looks.offscreen = context.environment(offscreenRender);
        // Two flags with similar names: transcriptExpanded is the enlarged box, the presentation's
        // expanded is the open panel.
        looks.expanded = m.presentation->transcriptExpanded();
        looks.panelOpen = m.presentation->expanded();
        looks.reading = m.reading->readingAnchor().has_value();
        looks.fades = m.reading->overflows() && !looks.offscreen;
        return followSession<BoxSlice>(
            "TranscriptText", m.session,
            [r = m.reading, looks](const Session& s) {
                // Starting from the captured looks puts them into the compared slice, so a change
                // in them alone still redraws the box.
                BoxSlice slice = looks;
                slice.window = r->window(s.panelRuns.get());
                slice.numbers = s.panelNumbers.get();
                slice.volatileText = s.volatileText.get();
                slice.recording = s.phase.get().kind == Session::Phase::Kind::recording;
                // The shift keeps equal texts from cancelling out: two hashes of 6 would give 0
                // with a plain exclusive or, but 6 ^ 12 gives 10. It also makes the order count,
                // so words moving from volatile to settled normally change the key.
                slice.words = std::hash<std::string>{}(s.settledText.get()) ^ (std::hash<std::string>{}(s.volatileText.get()) << 1);
                slice.editsApplied = s.editsApplied.get();
                return slice;
            },
            [m](const BoxSlice& slice) {
                // The layout has no fields, so one instance can serve all boxes.
                static const auto layout = std::make_shared<TopOrBottomLayout>();
                View text = slice.offscreen ? CustomLayout("transcript", layout, {words(slice, m, false)}) : liveScroll(m, slice);
                FrameSpec box = FrameSpec().maxWidth(infinity).minHeight(TranscriptBoxLook::height).alignment(Alignment::topLeading());
                // With equal minimum and maximum the box has a fixed height; enlarged, it keeps
                // the minimum and takes what height is offered.
                box = box.maxHeight(slice.expanded ? infinity : TranscriptBoxLook::height);
                std::vector<View> layers{text.frame(box).clipped()};
                // A black strip, opaque at the top and clear at its lower edge, softens the cut
                // line; it lets clicks through to the text beneath.
                if (slice.fades)
                    layers.push_back(VStack({ColorFill(Color::black())
                                                 .gradientMask({0.5, 0}, {0.5, 1}, {{0, 1}, {1, 0}})
                                                 .frame(std::nullopt, TranscriptBoxLook::fade),
                                             Spacer(0)},
                                            HorizontalAlignment::leading, 0)
                                         .allowsHitTesting(false));
                // The layer is present even without a button, so the cross-fade has something to
                // fade to and from.
                layers.push_back(CrossFade(slice.reading ? "live" : "none", slice.reading ? liveButton(m.reading) : View(),
                                           Animation::easeOut(0.15), Alignment::bottomTrailing()));
                // Offscreen drawing skips the reactions because they would change the reading
                // state shared with the box on screen.
                if (!slice.offscreen) layers.push_back(boxReactions(m, slice, slice.panelOpen));
                return ZStack(std::move(layers), Alignment::bottomTrailing()).frame(box);
            });
    });
}

}  // namespace quillbay
