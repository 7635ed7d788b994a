#include "quillbay/design/centred-scroll-region.hpp"

#include <limits>

namespace quillbay {

using namespace platform::ui;

View CentredScrollRegion(View content, bool offscreen, double regionHeight) {
    constexpr double infinity = std::numeric_limits<double>::infinity();
    // Offscreen, tall content shows its top: the region's frame holds it from the top.
    if (offscreen)
        return content.fixedSize(false, true)
            .frame(FrameSpec().maxWidth(infinity).minHeight(regionHeight).alignment(Alignment::center()))
            .fixedSize(false, true)
            .frame(FrameSpec().maxWidth(infinity).minHeight(regionHeight).maxHeight(regionHeight).alignment(Alignment::top()))
            .clipped();
    return ScrollView(content.frame(FrameSpec().maxWidth(infinity).minHeight(regionHeight).alignment(Alignment::center())),
                      Axis::vertical);
}

}  // namespace quillbay
