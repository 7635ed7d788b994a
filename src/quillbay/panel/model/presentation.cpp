/*
 * Gives the outline to draw, from the resting body or the running transition.
 */
#include "quillbay/panel/model/presentation.hpp"

namespace quillbay {

Silhouette Presentation::silhouette(double at) const {
    if (!transition_) return {bodySize_, bodyOffsetX_};
    return transition_->silhouette(at);
}

}  // namespace quillbay
