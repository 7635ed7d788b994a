/*
 * Chooses one of four layouts for the same rows from two environment flags and the scroll request.
 * The whole-length flag is tested first and returns a bare column; the other three layouts get the
 * fade at the bottom.
 */
#include "quillbay/design/row-stack.hpp"

#include <limits>

#include "platform/ui/state.hpp"
#include "quillbay/design/offscreen-render.hpp"

namespace quillbay {

using namespace platform::ui;

namespace {

// Carries RowStack's arguments into the component, whose callback can read the environment.
struct RowStackProps {
    double spacing = 0;
    std::vector<View> content;
    std::optional<ScrollRequest> scrollTo;
    bool alsoOffscreen = false;
};

}  // namespace

View RowStack(double spacing, std::vector<View> content, std::optional<ScrollRequest> scrollTo, bool alsoOffscreen) {
    return Component<RowStackProps>("RowStack", RowStackProps{spacing, std::move(content), std::move(scrollTo), alsoOffscreen},
                                    [](const RowStackProps& props, ViewContext& context) {
        // Leaves before the fade is built, and wins even when offscreenRender is set too.
        if (context.environment(wholeLengthRender)) return VStack(props.content, HorizontalAlignment::leading, props.spacing);
        View stack;
        // Needs both alsoOffscreen and a request; with one of them missing, an offscreen render
        // takes the last branch.
        if (context.environment(offscreenRender) && props.alsoOffscreen && props.scrollTo) {
            // Asked to show a row: the whole column, scrolled there once.
            View column = VStack(props.content, HorizontalAlignment::leading, props.spacing)
                              .frame(FrameSpec().maxWidth(infinity).alignment(Alignment::topLeading()));
            stack = ScrollView(column, Axis::vertical, *props.scrollTo);
        } else if (!context.environment(offscreenRender)) {
            // Rows are made as they come near the visible part.
            View column = LazyVStack(props.content, HorizontalAlignment::leading, props.spacing)
                              .frame(FrameSpec().maxWidth(infinity).alignment(Alignment::topLeading()));
            stack = props.scrollTo ? ScrollView(column, Axis::vertical, *props.scrollTo) : ScrollView(column);
        } else {
            View column = VStack(props.content, HorizontalAlignment::leading, props.spacing);
            // The clear fill takes the offered size and the column is only an overlay on it, so a
            // long column keeps its full height without enlarging the stack, and clipped() cuts
            // off the rest.
            stack = ColorFill(Color::clear())
                        .frame(FrameSpec().maxWidth(infinity).maxHeight(infinity))
                        .overlay(column.fixedSize(false, true).frame(FrameSpec().maxWidth(infinity).alignment(Alignment::topLeading())),
                                 Alignment::topLeading())
                        .clipped();
        }
        // The bottom 8 points fade out: erased by a gradient from nothing to all.
        View fade = ColorFill(Color::black())
                        .frame(std::nullopt, 8)
                        .gradientMask({0.5, 0}, {0.5, 1}, {{0, 0}, {1, 1}})
                        .blendMode(BlendMode::destinationOut)
                        .allowsHitTesting(false)
                        .accessibilityHidden();
        // The group confines the destinationOut blend to the stack; without it the fade would also
        // erase what lies behind the rows.
        return stack.overlay(fade, Alignment::bottom()).compositingGroup();
    });
}

}  // namespace quillbay
