#include "quillbay/design/inline-spinner.hpp"

#include "quillbay/design/turning-arc.hpp"

namespace quillbay {

platform::ui::View InlineSpinner::body() const { return TurningArc{tint, size, lineWidth, 0, sweep, turnSeconds, spins}; }

}  // namespace quillbay
