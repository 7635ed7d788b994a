#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "platform/json/json-value.hpp"
#include "platform/ui/image.hpp"
#include "quillbay/harness/render-fixtures.hpp"
#include "quillbay/harness/render-run.hpp"
#include "quillbay/harness/render-shot-lists.hpp"
#include "quillbay/harness/render-stage.hpp"
#include "quillbay/shell/command-line.hpp"
#include "quillbay/shell/panel-frames.hpp"
#include "support/captured-run.hpp"
#include "support/rendered-images.hpp"
#include "support/support.hpp"

namespace quillbay::harness {
namespace {

using platform::JsonValue;

testsupport::CapturedRun renderInProcess(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "quillbay");
    return testsupport::capturedRun([&] { return run(arguments); });
}

// The states the passes after the panel add: the walk-through steps, glow rows, Updates
// and Use-with-AI states, icons, tray pictures, tiles, comparison and identity headers.
constexpr std::int64_t secondaryStates = 18 + 2 + 17 + 18 + 3 + 6 + 5 + 1 + 5;

std::size_t backdropCount(const std::vector<Shot>& list) {
    std::size_t n = 0;
    for (const Shot& shot : list) n += shot.backdrops.size();
    return n;
}

TEST(RenderRun, CanvasAndPlacementByBackdrop) {
    for (bool hasDudid : {true, false}) {
        Shot shot;
        shot.hasDudid = hasDudid;
        const auto window = PanelFrames::windowFrame(simulatedGeometry(hasDudid), Motion::preset);
        for (Backdrop backdrop : {Backdrop::light, Backdrop::dark, Backdrop::ramp, Backdrop::display, Backdrop::desktop}) {
            SCOPED_TRACE(std::string(outputName(backdrop)) + (hasDudid ? " housing" : " none"));
            const Placement p = placement(shot, backdrop);
            EXPECT_EQ(p.window, window);
            EXPECT_DOUBLE_EQ(p.canvas.height, 982 - window.minY() + 92);
            if (backdrop == Backdrop::display || backdrop == Backdrop::desktop) {
                EXPECT_EQ(p.canvas.width, 1544);
                EXPECT_EQ(p.originX, -16);
            } else {
                EXPECT_DOUBLE_EQ(p.canvas.width, window.width + 152);
                // The window 76 points from both side edges.
                EXPECT_DOUBLE_EQ(window.minX() - p.originX, 76);
                EXPECT_DOUBLE_EQ(p.originX + p.canvas.width - window.maxX(), 76);
            }
        }
    }
}

TEST(RenderRun, GlowRectanglesOfTheCollapsedBody) {
    struct Case {
        bool hasDudid;
        bool recording;
        bool stealth;
        platform::ui::Rect expected;
    };
    const Case cases[] = {
        {true, false, false, {605, 890, 305, 92}},
        {true, true, false, {605, 890, 421, 92}},
        {true, true, true, {605, 890, 305, 92}},
        {false, true, false, {622, 866, 268, 146}},
    };
    for (const Case& c : cases) {
        Shot shot;
        shot.hasDudid = c.hasDudid;
        shot.stealth = c.stealth;
        SessionPose pose;
        pose.phase = c.recording ? Session::Phase::recording() : Session::Phase::idle();
        shot.session = posedSession(pose);
        EXPECT_EQ(glowRect(shot), c.expected);
        // Glowing only when collapsed; the setting needs a recording outside stealth.
        shot.glowWhileRecording = true;
        EXPECT_EQ(glows(shot), c.recording && !c.stealth);
        shot.expanded = true;
        shot.glowing = true;
        EXPECT_FALSE(glows(shot));
    }
}

TEST(RenderRun, OptionValueIsTheArgumentAfterTheFirstKey) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {{"quillbay", "--render"}, std::nullopt},
        {{"quillbay", "--render", "--out"}, std::nullopt},
        {{"quillbay", "--out", "a", "--out", "b"}, "a"},
        {{"quillbay", "--out", "--updates-walk"}, "--updates-walk"},
    };
    for (const Case& c : cases) EXPECT_EQ(shell::CommandLine(c.arguments).valueAfter("--out"), c.value);
}

TEST(RenderRun, TheSubModesTakeOverTheWebsiteAssetsFirst) {
    const testsupport::CapturedRun both = renderInProcess({"--render", "--updates-walk", "--website-assets"});
    EXPECT_EQ(both.status, 1);
    EXPECT_EQ(both.output, "");
    EXPECT_EQ(both.error, "--website-assets needs --sample <json> --out <directory>\n");
    // The walk shows real windows: without a display it says so and walks nothing.
    const char* display = std::getenv("DISPLAY");
    const std::optional<std::string> kept = display ? std::optional<std::string>(display) : std::nullopt;
    ::unsetenv("DISPLAY");
    const testsupport::CapturedRun walk = renderInProcess({"--render", "--updates-walk"});
    if (kept) ::setenv("DISPLAY", kept->c_str(), 1);
    EXPECT_EQ(walk.status, 1);
    EXPECT_EQ(walk.output, "");
    EXPECT_EQ(walk.error, "quillbay: needs an X display, and DISPLAY is not set\n");
}

TEST(RenderRun, AnOutputInsideAFileRecordsEveryFolderAndWritesNothing) {
    testsupport::TemporaryFolder folder;
    testsupport::writeFile(folder / "plain", "not a folder");
    const testsupport::CapturedRun outcome = renderInProcess({"--render", "--out", (folder / "plain" / "renders").string()});
    EXPECT_EQ(outcome.status, 1);
    const JsonValue summary = JsonValue::parse(outcome.output);
    EXPECT_EQ(summary.at("images").asInt64(), 0);
    EXPECT_FALSE(summary.at("ok").asBool());
    const auto& failures = summary.at("failures").asArray();
    // One per panel picture first, then those of the other surfaces; all the same reason.
    EXPECT_GT(failures.size(), backdropCount(shots()));
    EXPECT_EQ(failures.front().asString(), (folder / "plain" / "renders" / "light").string() + ": Not a directory");
    for (const JsonValue& failure : failures) EXPECT_TRUE(failure.asString().ends_with(": Not a directory")) << failure.asString();
    EXPECT_EQ(summary.at("states").asInt64(), static_cast<std::int64_t>(shots().size()) + secondaryStates);
}

// Pictures written meanwhile come back in the order they were handed in, each with its own
// outcome, whichever thread finished first; finish leaves none behind.
TEST(RenderRun, ThePictureWriterHandsOutcomesBackInOrder) {
    testsupport::TemporaryFolder folder;
    std::vector<std::pair<int, bool>> outcomes;
    {
        PictureWriter writer(3);
        for (int n = 0; n < 12; ++n) {
            // Every third into a folder that is not there; sizes differ so the work does.
            platform::ui::Image image(8 + 40 * (n % 4), 8, 2);
            for (auto& word : image.words()) word = 0xff000000u | static_cast<std::uint32_t>(n * 0x10203);
            const auto path = n % 3 == 2 ? folder / "missing" / "x.png" : folder / (std::to_string(n) + ".png");
            writer.write(std::move(image), path, [&outcomes, n](Drawn drawn) { outcomes.emplace_back(n, drawn.ok()); });
        }
        writer.finish();
        ASSERT_EQ(outcomes.size(), 12u);
    }
    for (int n = 0; n < 12; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(outcomes[static_cast<std::size_t>(n)], (std::pair<int, bool>{n, n % 3 != 2}));
        if (n % 3 == 2) continue;
        const auto read = platform::ui::Image::load(folder / (std::to_string(n) + ".png"), 2);
        EXPECT_EQ(read.width(), 8 + 40 * (n % 4));
        EXPECT_EQ(read.words().front(), 0xff000000u | static_cast<std::uint32_t>(n * 0x10203));
    }
}

// Without a wallpaper the desktop is a grey gradient under a bar of real menu titles.
TEST(RenderRun, DesktopBackdropWithoutAWallpaper) {
    testsupport::TemporaryFolder folder;
    Shot shot;
    shot.name = "desktop";
    shot.hasDudid = true;
    SessionPose pose;
    shot.session = posedSession(pose);
    const auto file = testsupport::renderedImagePath("render-desktop-backdrop");
    const Drawn drawn = draw(shot, Backdrop::desktop, file);
    ASSERT_TRUE(drawn.ok()) << drawn.failure->message;
    const auto image = platform::ui::Image::load(file, 2);
    EXPECT_EQ(image.size(), drawn.points);
    // x 200 of the display, 16 points to its right on the canvas.
    const double upper = image.at({216, 16 + 60}).red, lower = image.at({216, drawn.points.height - 4}).red;
    EXPECT_LT(upper, 0.87);
    EXPECT_GT(lower, 0.69);
    EXPECT_GT(upper, lower);
    // The left group's ink between the display's edge and the housing, in the bar.
    const platform::ui::Color bar = image.at({16 + 400, 16 + 2});
    bool inked = false;
    for (double x = 16 + 14; x < 16 + 300 && !inked; x += 0.5)
        for (double y = 16 + 6; y < 16 + 26 && !inked; y += 0.5) inked = image.at({x, y}).red < bar.red - 0.3;
    EXPECT_TRUE(inked);
    EXPECT_EQ(draw(shot, Backdrop::desktop, folder / "missing" / "x.png").failure->message, "No such file or directory");
}

// One whole offscreen run into a folder of its own, made once for the tests that read it.
struct WholeRun {
    testsupport::TemporaryFolder folder;
    std::filesystem::path out = folder / "out";
    testsupport::CapturedRun outcome = renderInProcess({"--render", "--out", out.string() + "/"});
};

const WholeRun& wholeRun() {
    static const WholeRun run;
    return run;
}

// The whole run, read back with the Debian tools: sizes, the summary's spelling, pixels.
TEST(RenderRun, OneOffscreenRunWritesEveryShotOnItsBackdrops) {
    const testsupport::TemporaryFolder& folder = wholeRun().folder;
    const auto& out = wholeRun().out;
    const testsupport::CapturedRun& outcome = wholeRun().outcome;
    ASSERT_EQ(outcome.status, 0) << outcome.output << outcome.error;
    ASSERT_FALSE(outcome.output.empty());
    EXPECT_EQ(outcome.output.back(), '\n');
    testsupport::writeFile(folder / "summary.json", outcome.output);

    const JsonValue summary = JsonValue::parse(outcome.output);
    const auto& all = summary.at("written").asArray();
    EXPECT_EQ(summary.at("images").asInt64(), static_cast<std::int64_t>(all.size()));
    EXPECT_EQ(summary.at("states").asInt64(), static_cast<std::int64_t>(shots().size()) + secondaryStates);
    // The 144 panel shots and the 75 states of the other surfaces.
    EXPECT_EQ(summary.at("states").asInt64(), 219);
    // The panel pictures come first; the other surfaces' files have tests of their own.
    const std::size_t panelPictures = backdropCount(shots());
    ASSERT_GT(all.size(), panelPictures);
    EXPECT_EQ(all[panelPictures].at("backdrop").asString(), "sheet");
    const JsonValue::Array written(all.begin(), all.begin() + static_cast<long>(panelPictures));
    EXPECT_EQ(summary.at("output").asString(), out.string());
    EXPECT_TRUE(summary.at("ok").asBool());
    EXPECT_EQ(summary.at("scale").asInt64(), 2);
    EXPECT_EQ(summary.at("display_corner_radius").asInt64(), 24);
    EXPECT_EQ(summary.at("dudid_rect").at("x").asDouble(), 665);

    // jq reads it; its keys are sorted at every level (jq keeps their order unless -S).
    const auto asWritten = testsupport::runCommand({"jq", "-c", ".", (folder / "summary.json").string()});
    const auto sorted = testsupport::runCommand({"jq", "-c", "-S", ".", (folder / "summary.json").string()});
    ASSERT_EQ(asWritten.status, 0) << asWritten.error;
    EXPECT_EQ(asWritten.output, sorted.output);
    EXPECT_NE(outcome.output.find("\"path\" : \"\\/"), std::string::npos);

    // Every file is twice its points in pixels.
    std::vector<std::string> identify = {"identify", "-format", "%w %h\\n"};
    std::ostringstream expected;
    for (const JsonValue& entry : written) {
        identify.push_back(entry.at("path").asString());
        expected << 2 * entry.at("points").at("w").asDouble() << " " << 2 * entry.at("points").at("h").asDouble() << "\n";
        const std::string path = entry.at("path").asString();
        EXPECT_EQ(path, (out / entry.at("backdrop").asString() / (entry.at("shot").asString() + ".png")).string());
    }
    const auto sizes = testsupport::runCommand(identify);
    ASSERT_EQ(sizes.status, 0) << sizes.error;
    EXPECT_EQ(sizes.output, expected.str());

    // The proof outline is drawn on the ramp only, inside the window's left edge.
    Shot idle;
    idle.hasDudid = true;
    const Placement p = placement(idle, Backdrop::ramp);
    const double edgeX = p.window.minX() - p.originX + 0.5;
    const double midY = 982 + 16 - p.window.midY();
    auto isProof = [](platform::ui::Color c) { return c.red > 0.85 && c.green < 0.15 && c.blue > 0.45 && c.blue < 0.75; };
    const auto ramp = platform::ui::Image::load(out / "proof" / "01-collapsed-notch-idle.png", 2);
    const auto light = platform::ui::Image::load(out / "light" / "01-collapsed-notch-idle.png", 2);
    EXPECT_TRUE(isProof(ramp.at({edgeX, midY})));
    EXPECT_FALSE(isProof(light.at({edgeX, midY})));
    EXPECT_FALSE(isProof(ramp.at({edgeX + 3, midY})));

    // The housing is black where it sits; the display without one shows the menu bar there.
    const double housingX = 757.5 - p.originX, housingY = 16 + 8;
    const auto black = light.at({housingX + 80, housingY});
    EXPECT_LT(black.red + black.green + black.blue, 0.05);
    Shot bare;
    bare.hasDudid = false;
    const double bareX = 757.5 + 80 - placement(bare, Backdrop::light).originX;
    const auto none = platform::ui::Image::load(out / "light" / "03-collapsed-nonotch-idle.png", 2);
    EXPECT_GT(none.at({bareX, housingY}).red, 0.5);
    // The halo's warm light below the housing, on the glow shot only.
    const auto glow = platform::ui::Image::load(out / "light" / "01b-collapsed-notch-glow.png", 2);
    const platform::ui::Point below{757.5 - p.originX, 16 + 982 - 935.0};
    const auto lit = glow.at(below), plain = light.at(below);
    EXPECT_GT(lit.red - lit.blue, plain.red - plain.blue + 0.05);
    // Above the display: the near-black bezel band.
    EXPECT_NEAR(light.at({housingX, 8}).red, 0.05, 0.01);
}

// Every text a posed state shows, as texts.json beside the pictures holds it, is true of this
// desktop: none names a place, app, key or permission of another platform. Only the states
// that pose a Voice Memos library (named for it) keep that feature's own texts.
TEST(RenderRun, NoShownTextNamesAnotherPlatform) {
    const WholeRun& run = wholeRun();
    ASSERT_EQ(run.outcome.status, 0) << run.outcome.output << run.outcome.error;
    const JsonValue texts = JsonValue::parse(testsupport::readFile(run.out / "texts.json"));
    const auto& states = texts.asObject();

    // Every panel shot and walk-through step is there, each with what it reads.
    std::set<std::string> names;
    for (const auto& [name, shown] : states) names.insert(name);
    for (const Shot& shot : shots()) EXPECT_TRUE(names.contains(shot.name)) << shot.name;
    for (const OnboardingShot& shot : onboardingShots()) EXPECT_TRUE(names.contains(shot.name)) << shot.name;
    const auto reads = [&](const std::string& state, const std::string& text) {
        for (const auto& [name, shown] : states)
            if (name == state)
                for (const JsonValue& each : shown.asArray())
                    if (each.asString() == text) return true;
        return false;
    };
    EXPECT_TRUE(reads("onboarding-welcome", "Nothing you record leaves this computer — no account, no upload, no cloud."));
    EXPECT_TRUE(reads("onboarding-dictation", "Dictate anywhere: double-tap Ctrl"));

    const std::regex untrue("(^|[^A-Za-z])Mac([^A-Za-z]|$)|macOS|System Settings|Finder|Applications folder|Command-(?!line)|"
                            "\u2318|Apple's|Apple\u2019s");
    std::size_t read = 0;
    for (const auto& [name, shown] : states) {
        const bool posesVoiceMemos = name.find("voice-memos") != std::string::npos;
        for (const JsonValue& each : shown.asArray()) {
            ++read;
            if (posesVoiceMemos) continue;
            EXPECT_FALSE(std::regex_search(each.asString(), untrue)) << name << ": " << each.asString();
        }
    }
    EXPECT_GT(read, 1000u);
}

}  // namespace
}  // namespace quillbay::harness
