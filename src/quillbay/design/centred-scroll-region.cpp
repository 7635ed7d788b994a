#include "quillbay/design/centred-scroll-region.hpp"

#include <limits>

namespace quillbay {

using namespace platform::ui;

View ScrollRegion(View content, bool offscreen, double regionHeight, Alignment alignment) {
    constexpr double infinity = std::numeric_limits<double>::infinity();
    // Offscreen, tall content shows its top: the region's frame holds it from the top.
    if (offscreen)
        return content.fixedSize(false, true)
            .frame(FrameSpec().maxWidth(infinity).minHeight(regionHeight).alignment(alignment))
            .fixedSize(false, true)
            .frame(FrameSpec().maxWidth(infinity).minHeight(regionHeight).maxHeight(regionHeight).alignment(Alignment::top()))
            .clipped();
    return ScrollView(content.frame(FrameSpec().maxWidth(infinity).minHeight(regionHeight).alignment(alignment)), Axis::vertical);
}

View CentredScrollRegion(View content, bool offscreen, double regionHeight) {
    return ScrollRegion(std::move(content), offscreen, regionHeight, Alignment::center());
}

}  // namespace quillbay
