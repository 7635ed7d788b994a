// The glow preference row: reading and writing the flag, following changes made elsewhere,
// the posed row, and the harness's PNG read back byte by byte.

#include "quillbay/island/view/glow-preference-row.hpp"

#include <gtest/gtest.h>

#include "platform/concurrency/main-queue.hpp"
#include "platform/defaults/user-defaults.hpp"
#include "platform/ui/accessibility.hpp"
#include "platform/ui/host.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/program/preference-flags.hpp"
#include "support/rendered-images.hpp"
#include "support/support.hpp"

namespace quillbay {
namespace {

using namespace platform::ui;

// Clicks the glow row in a ViewHost and checks that the stored flag, the accessibility value and
// the help text agree, first for a live row and then for a posed one. The last test draws the
// harness's shots to PNG files and reads them back twice, with the Python script for size and
// alpha and with Image::load for the switch's colour. glowRowNode gives null when no node has the
// label; otherwise its pointer leads into the tree passed in, so that tree must outlive its use.
const AccessibilityNode* glowRowNode(const AccessibilityNode& tree) { return tree.find("Glow while recording"); }

TEST(GlowPreferenceRow, AClickFlipsAndWritesTheFlagAndTheRowFollowsWritesElsewhere) {
    // Nothing here writes the flag before the first reads, so the "0" and the dark help text below
    // are what an absent value gives.
    auto defaults = platform::UserDefaults::volatileDomain();
    ManualFrameClock clock;
    // Without a pose the row follows the defaults; the posed row in the next test is given true
    // instead.
    ViewHost host(GlowPreferenceRow{std::nullopt, defaults}, {454, 64}, &clock);
    const Point middle{227, 32};
    {
        // A tree is a snapshot: after each change a new one has to be taken, as the later checks
        // do.
        const AccessibilityNode tree = host.accessibilityTree();
        ASSERT_NE(glowRowNode(tree), nullptr);
        EXPECT_EQ(glowRowNode(tree)->value, "0");
        EXPECT_EQ(glowRowNode(tree)->hint, "A soft halo around the notch whenever you're recording");
    }
    EXPECT_EQ(host.helpAt(middle), "The notch stays dark while you record");
    host.pointerPressed(middle);
    host.pointerReleased(middle);
    EXPECT_TRUE(GlowWhileRecording::isOn(*defaults));
    EXPECT_EQ(host.helpAt(middle), "The notch glows while you record");
    EXPECT_EQ(glowRowNode(host.accessibilityTree())->value, "1");
    // Another writer turns it off: the row follows at the next turn of the main queue.
    GlowWhileRecording::set(false, *defaults);
    // No event loop runs in the test, so the waiting work is run by hand; the checks after it
    // depend on this call.
    platform::MainQueue::shared().runPending();
    EXPECT_EQ(glowRowNode(host.accessibilityTree())->value, "0");
    EXPECT_EQ(host.helpAt(middle), "The notch stays dark while you record");
}

TEST(GlowPreferenceRow, APosedRowShowsItsPoseAndWritesNothing) {
    auto defaults = platform::UserDefaults::volatileDomain();
    GlowWhileRecording::set(false, *defaults);
    // The pose is on while the stored flag is off, so a row that read the defaults would report
    // "0" below.
    ViewHost host(GlowPreferenceRow{true, defaults}, {454, 64});
    host.pointerPressed({227, 32});
    host.pointerReleased({227, 32});
    const AccessibilityNode tree = host.accessibilityTree();
    // The pointer and the accessibility action are separate ways to activate the row, and the pose
    // has to hold against both.
    host.performAccessibilityAction(glowRowNode(tree)->id, "press");
    EXPECT_FALSE(GlowWhileRecording::isOn(*defaults));
    EXPECT_EQ(glowRowNode(host.accessibilityTree())->value, "1");
    EXPECT_EQ(host.helpAt({227, 32}), "The notch glows while you record");
}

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

// The row is 470 by 64 points and is drawn at scale 2, hence 940 by 128 pixels.
TEST(GlowPreferenceRow, TheHarnessDrawsBothPosesAsOpaque940By128PNGs) {
    testsupport::TemporaryFolder folder;
    const auto script = folder.path() / "read_png.py";
    testsupport::writeFile(script, glowPngReader);
    for (const GlowRowShot& shot : GlowRowShot::shots) {
        SCOPED_TRACE(shot.name);
        const auto file = folder.path() / (shot.name + ".png");
        const auto drawn = drawGlowRow(shot, file);
        // Has to stop the test on failure: std::get throws when the variant holds the other type.
        ASSERT_TRUE(std::holds_alternative<Size>(drawn));
        EXPECT_EQ(std::get<Size>(drawn), (Size{470, 64}));
        // No file with the .partial suffix may be left beside the finished picture.
        EXPECT_FALSE(std::filesystem::exists(file.string() + ".partial"));
        const auto result = testsupport::runCommand({testsupport::systemPython(), script.string(), file.string()});
        // The script prints the smallest alpha of the picture, or 255 when the PNG has no alpha
        // channel, so one transparent pixel is enough to change this line.
        EXPECT_EQ(result.output, "940 128 255\n");
        // The on pose fills its switch with honey; the off pose leaves it dark.
        const Image image = Image::load(file, 2);
        image.savePng(testsupport::renderedImagePath(shot.name));
        // The switch ends 16 pt in from the canvas's right edge: 4 pt into it lies the
        // honey track when on, the grey knob when off.
        const Color inSwitch = image.at({470 - 16 - 26 + 4.5, 32});
        EXPECT_EQ(inSwitch.red > 0.8, shot.on);
        // The off colour is translucent: laid over black, its red comes out as red times alpha.
        // The honey is compared as it is.
        EXPECT_NEAR(inSwitch.red, shot.on ? Ink::honey.red : Ink::secondary.red * Ink::secondary.alpha, 0.06);
    }
    // The folder "missing" is never made, so the file cannot be written, and the failure must come
    // back as a value that carries a message.
    const auto failed = drawGlowRow(GlowRowShot::shots[0], folder.path() / "missing" / "row.png");
    ASSERT_TRUE(std::holds_alternative<GlowRowFailure>(failed));
    EXPECT_FALSE(std::get<GlowRowFailure>(failed).message.empty());
}

}  // namespace
}  // namespace quillbay
