/*
 * Draws one settings row offscreen, switched on or off, and saves it as a PNG. drawGlowRow stores
 * the shot's flag in a temporary defaults domain before it builds the row that reads it, then
 * renders, encodes and writes in that order. An empty bitmap, a failed encoding or an atomic write
 * error ends the work and comes back as a GlowRowFailure with its message.
 */
#include "quillbay/harness/glow-row-shots.hpp"

#include <optional>

#include "platform/defaults/user-defaults.hpp"
#include "platform/files/files.hpp"
#include "platform/ui/host.hpp"
#include "platform/ui/image.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "quillbay/program/preference-flags.hpp"
#include "quillbay/settings/view/glow-preference-row.hpp"

namespace quillbay::harness {

using namespace platform::ui;

const GlowRowShot GlowRowShot::shots[2] = {{"settings-glow-while-recording-on", true}, {"settings-glow-while-recording-off", false}};

std::variant<Size, GlowRowFailure> drawGlowRow(const GlowRowShot& shot, const std::filesystem::path& file) {
    const Size canvas{GlowPreferenceRow::canvasWidth, GlowPreferenceRow::canvasHeight};
    // The row reads the flag from the shot's own domain, never the user's.
    const auto defaults = platform::UserDefaults::volatileDomain();
    GlowWhileRecording::set(shot.on, *defaults);
    View content = View(GlowPreferenceRow{defaults})
                       .frame(GlowPreferenceRow::rowWidth, std::nullopt)
                       .frame(canvas.width, canvas.height)
                       .background(ColorFill(Color::black()));
    EnvironmentValues environment;
    environment.set(offscreenRender, true);
    const Image image = renderView(content, canvas, 2, environment, Color::black());
    if (image.width() == 0 || image.height() == 0) return GlowRowFailure{"ImageRenderer produced no bitmap"};
    const std::optional<std::string> png = image.pngData();
    if (!png || png->empty()) return GlowRowFailure{"the bitmap could not be encoded as PNG"};
    // Replaced whole, so a reader never finds half a PNG.
    try {
        platform::writeFileAtomically(file, *png, platform::Durability::unsynced);
    } catch (const platform::AtomicWriteError& error) {
        return GlowRowFailure{error.what()};
    }
    // The size is in points. At scale 2 the PNG has twice as many pixels each way, 940 × 128.
    return canvas;
}

}  // namespace quillbay::harness
