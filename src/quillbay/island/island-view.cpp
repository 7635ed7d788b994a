/*
 * Draws the panel's body as a black outline with the tab's name over it, and reports hover and
 * drops through the callbacks. The component reads the presentation and eases the content's
 * opacity, then a timeline closure asks the presentation for its silhouette at the current time
 * and hands it to the drawing function. That function turns the silhouette into a shape used for
 * the fill, the drop border and the hit area alike, so the three keep the same edge.
 */
#include "quillbay/island/island-view.hpp"

#include <algorithm>
#include <limits>

#include "platform/ui/state.hpp"
#include "quillbay/design/dudid-shape.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/type-scale.hpp"
#include "quillbay/harness/perf-probe.hpp"
#include "quillbay/recording/session-model.hpp"

namespace quillbay {

using namespace platform::ui;

namespace {

struct IslandProps {
    std::shared_ptr<Presentation> presentation;
    std::shared_ptr<SessionModel> session;
    IslandCallbacks callbacks;
    std::function<double()> now;
};

// The outline of a body of size on this screen: the notch shape flush with the top edge,
// else the capsule.
Shape bodyShape(const Presentation& p, Size size) {
    if (p.hasDudid()) {
        // Opening is measured by height: 0 at the housing's own height, 1 from 60 points beyond
        // it. At 30 points beyond, open is 0.5 and the shape gets 10 and 17.
        const double open = std::clamp((size.height - p.dudidHeight()) / 60.0, 0.0, 1.0);
        return DudidShape{6 + 8 * open, 10 + 14 * open}.shape();
    }
    // Half the height until that reaches 24: a body 32 high gets 16, one of 48 or more gets 24.
    return CapsuleBody{std::min(24.0, size.height / 2), 0}.shape();
}

// Takes the drop state twice: targeted is the value to draw now, dropTargeted the handle the drop
// handler writes to later.
View body(const IslandProps& props, Silhouette outline, double contentOpacity, bool targeted, State<bool> dropTargeted) {
    const Presentation& p = *props.presentation;
    // A silhouette with a negative width or height is drawn as empty, so neither the shape nor the
    // frame receives a negative size.
    const Size size{std::max(outline.size.width, 0.0), std::max(outline.size.height, 0.0)};
    const Shape shape = bodyShape(p, size);
    std::vector<View> layers{Fill(shape, Color::black())};
    if (targeted) layers.push_back(StrokeBorder(shape, Ink::lilac, 2));
    // The title needs both conditions: it goes at once when the panel is no longer expanded, even
    // if the opacity is still easing out.
    if (p.expanded() && contentOpacity > 0) {
        // On a screen with a housing the title starts below it, since the body is flush with the
        // top edge and the housing would cover the text.
        const double top = p.hasDudid() ? p.dudidHeight() : 0;
        layers.push_back(Text(tabTitle(p.mode()))
                             .font(TypeScale::title)
                             .foregroundColor(Ink::primary)
                             .padding(EdgeInsets{top + 14, 0, 0, 0})
                             .frame(FrameSpec().maxWidth(std::numeric_limits<double>::infinity()).maxHeight(
                                        std::numeric_limits<double>::infinity()).alignment(Alignment::top()))
                             .opacity(contentOpacity));
    }
    const IslandCallbacks& callbacks = props.callbacks;
    View island = ZStack(std::move(layers))
                      .frame(size.width, size.height)
                      .contentShape(shape)
                      .onHover([hover = callbacks.onHover](bool hovering) {
                          // Callbacks may be left unset, and calling an empty std::function
                          // throws, so this one and the drop are tested first.
                          if (hover) hover(hovering);
                      })
                      .onDropFiles(
                          [drop = callbacks.onDropFiles](std::vector<std::string> paths) {
                              if (drop) drop(std::vector<std::filesystem::path>(paths.begin(), paths.end()));
                          },
                          [dropTargeted](bool on) { dropTargeted.set(on); })
                      .accessibilityIdentifier("island");
    // Centred in the window, then moved sideways by the outline's offset.
    const double shift = 2 * outline.offsetX;
    // Padding on one side widens the centred box, and the body moves by half of what was added,
    // hence the doubling. An offset of 5 pads the leading side by 10 and moves the body 5; a
    // negative offset pads the trailing side instead.
    island = island.padding(EdgeInsets{0, std::max(shift, 0.0), 0, std::max(-shift, 0.0)});
    return island.frame(FrameSpec()
                            .maxWidth(std::numeric_limits<double>::infinity())
                            .maxHeight(std::numeric_limits<double>::infinity())
                            .alignment(Alignment::top()));
}

}  // namespace

const char* tabTitle(Presentation::Mode mode) {
    switch (mode) {
    case Presentation::Mode::recorder: return "Recorder";
    case Presentation::Mode::library: return "Library";
    case Presentation::Mode::vocabulary: return "Vocabulary";
    case Presentation::Mode::settings: return "Settings";
    }
    // Reached only by a value outside the four modes.
    return "Recorder";
}

View IslandView(std::shared_ptr<Presentation> presentation, std::shared_ptr<SessionModel> session, IslandCallbacks callbacks,
                std::function<double()> now) {
    IslandProps props{std::move(presentation), std::move(session), std::move(callbacks), std::move(now)};
    return Component<IslandProps>("IslandView", std::move(props), [](const IslandProps& props, ViewContext& context) {
        if (PerfProbe::enabled()) PerfProbe::mark(PerfProbe::Counter::islandBody);
        // The session is for the recorder's screen to come; nothing drawn here reads it.
        context.observe(*props.presentation);
        const Presentation& p = *props.presentation;
        const double contentOpacity = context.animated("content", p.contentShown() ? 1.0 : 0.0);
        const State<bool> targeted = context.state<bool>("dropTargeted", false);
        // Only a running transition redraws at every frame.
        return TimelineView(p.transition().has_value(), [props, contentOpacity, targeted](double hostNow) {
            const double at = props.now ? props.now() : hostNow;
            return body(props, props.presentation->silhouette(at), contentOpacity, targeted.get(), targeted);
        });
    });
}

}  // namespace quillbay
