// The harness's pictures of the glow row: each shot's flag drawn from a domain of its own,
// the user's preference untouched, and the PNG read back byte by byte.

#include "quillbay/harness/glow-row-shots.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/defaults/user-defaults.hpp"
#include "platform/json/json-value.hpp"
#include "platform/ui/image.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/program/preference-flags.hpp"
#include "support/rendered-images.hpp"
#include "support/support.hpp"

namespace quillbay::harness {
namespace {

using namespace platform::ui;

// Width, height and the smallest alpha of every pixel, from the PNG's own bytes.
const char* const glowPngReader = R"(
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n'
pos, idat, width = 8, b'', 0
while pos < len(data):
    length, kind = struct.unpack('>I4s', data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + length]
    if kind == b'IHDR':
        width, height, depth, colour = struct.unpack('>IIBB', body[:10])
    elif kind == b'IDAT':
        idat += body
    pos += 12 + length
channels = {2: 3, 6: 4}[colour]
raw = zlib.decompress(idat)
stride = width * channels
rows, prev, i = [], bytearray(stride), 0
for y in range(height):
    f = raw[i]; line = bytearray(raw[i + 1:i + 1 + stride]); i += 1 + stride
    for x in range(stride):
        a = line[x - channels] if x >= channels else 0
        b = prev[x]; c = prev[x - channels] if x >= channels else 0
        if f == 1: line[x] = (line[x] + a) & 255
        elif f == 2: line[x] = (line[x] + b) & 255
        elif f == 3: line[x] = (line[x] + (a + b) // 2) & 255
        elif f == 4:
            p = a + b - c; pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    rows.append(line); prev = line
alpha = min(r[x] for r in rows for x in range(3, stride, 4)) if channels == 4 else 255
print(width, height, alpha)
)";

TEST(GlowRowShots, BothShotsAreOpaque940By128PNGsAndTheUsersFlagStays) {
    const std::string key(detail::glowWhileRecordingKey);
    const auto standard = platform::UserDefaults::standard();
    const std::optional<platform::JsonValue> kept = standard->object(key);
    for (const bool before : {true, false}) {
        SCOPED_TRACE(before);
        // An overlay, never written: the user's file stays as it is.
        standard->pose(key, platform::JsonValue::boolean(before));
        testsupport::TemporaryFolder scratch;
        for (const GlowRowShot& shot : GlowRowShot::shots) ASSERT_TRUE(std::holds_alternative<Size>(drawGlowRow(shot, scratch.path() / "row.png")));
        EXPECT_EQ(GlowWhileRecording::isOn(*standard), before);
    }
    standard->pose(key, kept.value_or(platform::JsonValue::boolean(false)));
    testsupport::TemporaryFolder folder;
    const auto script = folder.path() / "read_png.py";
    testsupport::writeFile(script, glowPngReader);
    for (const GlowRowShot& shot : GlowRowShot::shots) {
        SCOPED_TRACE(shot.name);
        const auto file = folder.path() / (shot.name + ".png");
        const auto drawn = drawGlowRow(shot, file);
        ASSERT_TRUE(std::holds_alternative<Size>(drawn));
        EXPECT_EQ(std::get<Size>(drawn), (Size{470, 64}));
        EXPECT_FALSE(std::filesystem::exists(file.string() + ".partial"));
        const auto result = testsupport::runCommand({testsupport::systemPython(), script.string(), file.string()});
        EXPECT_EQ(result.output, "940 128 255\n");
        // The on pose fills its switch with honey; the off pose leaves it dark.
        const Image image = Image::load(file, 2);
        image.savePng(testsupport::renderedImagePath(shot.name));
        // The switch ends 16 pt in from the canvas's right edge: 4 pt into it lies the
        // honey track when on, the grey knob when off.
        const Color inSwitch = image.at({470 - 16 - 26 + 4.5, 32});
        EXPECT_EQ(inSwitch.red > 0.8, shot.on);
        EXPECT_NEAR(inSwitch.red, shot.on ? Ink::honey.red : Ink::secondary.red * Ink::secondary.alpha, 0.06);
    }
    const auto failed = drawGlowRow(GlowRowShot::shots[0], folder.path() / "missing" / "row.png");
    ASSERT_TRUE(std::holds_alternative<GlowRowFailure>(failed));
    EXPECT_FALSE(std::get<GlowRowFailure>(failed).message.empty());
}

}  // namespace
}  // namespace quillbay::harness
