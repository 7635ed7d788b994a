#include "quillbay/design/centred-scroll-region.hpp"

#include <limits>

namespace quillbay {

using namespace platform::ui;

View ScrollRegion(View content, bool offscreen, double regionHeight, Alignment alignment) {
    constexpr double infinity = std::numeric_limits<double>::infinity();
    // The region's clip reaches this many points into the window's margin on either side,
    // the content staying where it was, so that the focus ring round a control as wide as
    // the region (4 points outside it) is not cut off.
    constexpr double ringRoom = 4;
    content = content.padding(EdgeInsets{0, ringRoom, 0, ringRoom});
    const EdgeInsets intoMargin{0, -ringRoom, 0, -ringRoom};
    // Offscreen, tall content shows its top: the region's frame holds it from the top.
    if (offscreen)
        return content.fixedSize(false, true)
            .frame(FrameSpec().maxWidth(infinity).minHeight(regionHeight).alignment(alignment))
            .fixedSize(false, true)
            .frame(FrameSpec().maxWidth(infinity).minHeight(regionHeight).maxHeight(regionHeight).alignment(Alignment::top()))
            .clipped()
            .padding(intoMargin);
    return ScrollView(content.frame(FrameSpec().maxWidth(infinity).minHeight(regionHeight).alignment(alignment)), Axis::vertical)
        .padding(intoMargin);
}

View CentredScrollRegion(View content, bool offscreen, double regionHeight) {
    return ScrollRegion(std::move(content), offscreen, regionHeight, Alignment::center());
}

}  // namespace quillbay
