// The film harness: the camera's framing, the fixtures' live transcript and meter, the
// script's timing, the dissolve as mixed into the written pixels, and whole thinned, sharded
// and proof runs read back with ffmpeg, ffprobe, ImageMagick and jq.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "platform/json/json-value.hpp"
#include "platform/ui/view.hpp"
#include "quillbay/harness/film-harness.hpp"
#include "quillbay/shell/panel-frames.hpp"
#include "support/accessibility-labels.hpp"
#include "support/captured-run.hpp"
#include "support/support.hpp"

namespace quillbay::harness {
namespace {

namespace fs = std::filesystem;
namespace ui = platform::ui;
using platform::JsonValue;

testsupport::CapturedRun filmInProcess(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"quillbay", "--film"});
    return testsupport::capturedRun([&] { return FilmHarness::run(arguments); });
}

// The frame numbers of the frame-NNNNN.png files in a folder, and whether anything else
// (a partial write) is there besides the motion files.
std::vector<int> filmFrameNumbers(const fs::path& folder, std::vector<std::string>* others = nullptr) {
    std::vector<int> numbers;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.size() == 15 && name.rfind("frame-", 0) == 0 && name.ends_with(".png"))
            numbers.push_back(std::stoi(name.substr(6, 5)));
        else if (others)
            others->push_back(name);
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// The first frame of each beat of the default film, by name.
std::map<std::string, std::pair<int, int>> filmBeatRanges() {
    std::map<std::string, std::pair<int, int>> ranges;
    int at = 0;
    for (const FilmHarness::Beat& beat : FilmHarness::script()) {
        ranges[beat.name] = {at, beat.frames()};
        at += beat.frames();
    }
    return ranges;
}

std::string filmPixel(const fs::path& file, int x, int y) {
    const auto result =
        testsupport::runCommand({"convert", file.string(), "-alpha", "off", "-format", "%[pixel:p{" + std::to_string(x) + "," + std::to_string(y) + "}]", "info:"});
    EXPECT_EQ(result.status, 0) << result.error;
    return result.output;
}

class FilmOutputSize : public testing::Test {
protected:
    void SetUp() override { saved = {FilmHarness::output, FilmHarness::pixelScale}; }
    void TearDown() override { std::tie(FilmHarness::output, FilmHarness::pixelScale) = saved; }
    std::pair<ui::Size, double> saved;
};

TEST_F(FilmOutputSize, TheCameraHangsFromTheCanvasTopAndRisesForTallerOutputs) {
    struct Case {
        ui::Size output;
        double x, width, margin;
        double centreY;
    };
    // 16:9 shows width × 9/16 points, centred so its top edge sits margin above the canvas;
    // a square output is raised by 0.3 of what it shows for each unit past 16:9.
    const Case cases[] = {
        {{960, 540}, 773.5, 720, 16, 720 * 0.5625 / 2 - 16},                              // 186.5
        {{540, 540}, 773.5, 720, 16, 720.0 / 2 - 16 - 0.3 * 720 * (1 - 0.5625)},           // 249.5
        {{960, 540}, 772, 1660, 34, 1660 * 0.5625 / 2 - 34},                               // the wide view
        {{960, 540}, 773.5, 660, 16, 660 * 0.5625 / 2 - 16},                               // the open panel
        {{960, 720}, 100, 400, 0, 400 * 0.75 / 2 - 0.3 * 400 * 0.75 * (0.75 - 0.5625)},   // 4:3
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output.width / c.output.height);
        FilmHarness::output = c.output;
        const FilmHarness::Camera camera = FilmHarness::Camera::top(c.x, c.width, c.margin);
        EXPECT_DOUBLE_EQ(camera.center.x, c.x);
        EXPECT_DOUBLE_EQ(camera.center.y, c.centreY);
        EXPECT_DOUBLE_EQ(camera.width, c.width);
    }
    EXPECT_DOUBLE_EQ((FilmHarness::output = {960, 540}, FilmHarness::Camera::top(0, 720, 16).center.y), 186.5);
    EXPECT_DOUBLE_EQ((FilmHarness::output = {540, 540}, FilmHarness::Camera::top(0, 720, 16).center.y), 249.5);

    // The move eases: it ends where it was sent, passes the middle at half time and is
    // slower than linear near both ends.
    const FilmHarness::Camera a{{0, 0}, 1000}, b{{100, 50}, 500};
    EXPECT_EQ(FilmHarness::Camera::lerp(a, b, 0), a);
    EXPECT_EQ(FilmHarness::Camera::lerp(a, b, 1), b);
    const FilmHarness::Camera middle = FilmHarness::Camera::lerp(a, b, 0.5);
    EXPECT_NEAR(middle.center.x, 50, 1e-9);
    EXPECT_NEAR(middle.width, 750, 1e-9);
    EXPECT_LT(FilmHarness::Camera::lerp(a, b, 0.1).center.x, 10);
    EXPECT_GT(FilmHarness::Camera::lerp(a, b, 0.9).center.x, 90);
}

TEST(FilmFixtures, TheTranscriptGrowsWordByWordWithTheLastTwoStillVolatile) {
    struct Case {
        double t;
        std::string settled, volatileText;
    };
    const Case cases[] = {
        {0, "", ""},
        {0.4, "", "Okay"},
        {1.0, "", "Okay so,"},
        {3.0, "Okay so, this all runs on", "my own"},
        // In the pause after the first sentence it is all settled.
        {3.3, "Okay so, this all runs on my own machine.", ""},
        {16.0, "Okay so, this all runs on my own machine. No internet, nothing leaves the laptop. It hears the mic or "
               "headphones, and works out who said what. And then it's, uhh... one press from the clipboard.",
         "Summaries coming"},
        {40, FilmFixtures::spoken(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        const auto [settled, volatileText] = FilmFixtures::transcript(c.t);
        EXPECT_EQ(settled, c.settled);
        EXPECT_EQ(volatileText, c.volatileText);
    }

    // At every frame what is shown is the start of what was said, and it never shrinks.
    std::size_t shown = 0;
    for (int frame = 0; frame < 60 * 17; ++frame) {
        const auto [settled, volatileText] = FilmFixtures::transcript(frame / 60.0);
        const std::string all = settled + (settled.empty() || volatileText.empty() ? "" : " ") + volatileText;
        ASSERT_EQ(FilmFixtures::spoken().rfind(all, 0), 0u) << frame;
        ASSERT_GE(all.size(), shown) << frame;
        shown = all.size();
    }
}

TEST(FilmFixtures, TheMeterIsSilentBeforeTheFirstWordAndMovesOnlyWhileSpeaking) {
    EXPECT_EQ(FilmFixtures::levels(0), std::vector<float>(44, 0.0f));
    for (double t : {0.5, 2.0, 5.0, 9.0, 12.0, 15.5, 20.0}) {
        SCOPED_TRACE(t);
        const std::vector<float> bars = FilmFixtures::levels(t);
        ASSERT_EQ(bars.size(), 44u);
        for (float bar : bars) {
            EXPECT_GE(bar, 0.0f);
            EXPECT_LE(bar, 1.0f);
        }
    }
    // Mid-sentence the newest bar is speech; long after the last word every bar is the floor.
    EXPECT_GT(FilmFixtures::levels(1.5).back(), 0.02f);
    EXPECT_EQ(FilmFixtures::levels(25), std::vector<float>(44, 0.015f));
    // Bars scroll: the bar before the newest now is the newest one frame-length ago.
    EXPECT_FLOAT_EQ(FilmFixtures::levels(2.0)[42], FilmFixtures::levels(2.0 - 0.048)[43]);
}

TEST(FilmScript, TheDefaultFilmIsThirtySecondsOfWholeFrames) {
    const std::vector<FilmHarness::Beat> beats = FilmHarness::script();
    int total = 0;
    std::set<std::string> names;
    for (const auto& beat : beats) {
        total += beat.frames();
        EXPECT_TRUE(names.insert(beat.name).second) << beat.name;
        EXPECT_GT(beat.frames(), 0) << beat.name;
    }
    EXPECT_EQ(total, 1800);
    ASSERT_EQ(beats.size(), 12u);
    EXPECT_EQ(beats[4].name, "speaking");
    EXPECT_EQ(beats[4].frames(), 993);  // 16.1 s of sentences and pauses and 0.45 s after
    EXPECT_EQ(beats[8].name, "library");
    EXPECT_EQ(beats[8].frames(), 87);  // what is left of 30 s

    // The panel is closed at both ends and open in the middle.
    EXPECT_FALSE(beats.front().state(0).expanded);
    EXPECT_FALSE(beats.back().state(0).expanded);
    EXPECT_TRUE(beats[2].state(0).expanded);
    EXPECT_EQ(beats[8].state(0).mode, Presentation::Mode::library);
}

TEST(FilmScript, TheConversationBeatShowsTheOpenNote) {
    // What a viewer reads in the library before and in the conversation: the list, then
    // the kitchen note with the four turns posed for it.
    const std::vector<FilmHarness::Beat> beats = FilmHarness::script();
    ASSERT_EQ(beats[9].name, "the conversation");
    auto heard = [&](const FilmHarness::Beat& beat) {
        const FilmHarness::Frame frame = beat.state(1.0);
        return testsupport::accessibilityLabels(FilmHarness::stageView(frame, beat.camera(0.5)), FilmHarness::output,
                                                FilmHarness::inputOn(beat, frame).appeared);
    };
    const auto conversation = heard(beats[9]);
    EXPECT_TRUE(testsupport::anyLabelHolds(conversation, "He came in at 34,000 for six weeks")) << testing::PrintToString(conversation);
    EXPECT_TRUE(testsupport::anyLabelHolds(conversation, "Kitchen extension quote")) << testing::PrintToString(conversation);
    const auto library = heard(beats[8]);
    EXPECT_FALSE(testsupport::anyLabelHolds(library, "He came in at 34,000")) << testing::PrintToString(library);
    EXPECT_TRUE(testsupport::anyLabelHolds(library, "Kitchen extension quote")) << testing::PrintToString(library);
}

TEST_F(FilmOutputSize, ADissolveMixesEveryChannelByTheAmount) {
    testsupport::TemporaryFolder folder;
    FilmHarness::output = {40, 20};
    FilmHarness::pixelScale = 1;
    const ui::View top = ui::ColorFill(ui::Color::rgb255(200, 0, 40));
    const ui::View under = ui::ColorFill(ui::Color::rgb255(0, 100, 240));
    ASSERT_EQ(FilmHarness::write(top, std::nullopt, folder / "top.png"), std::nullopt);
    ASSERT_EQ(FilmHarness::write(top, std::pair{under, 0.25}, folder / "quarter.png"), std::nullopt);
    ASSERT_EQ(FilmHarness::write(top, std::pair{under, 0.0}, folder / "none.png"), std::nullopt);
    EXPECT_EQ(filmPixel(folder / "top.png", 5, 5), "srgb(200,0,40)");
    // under + (top - under) × 0.25, rounded: 50, 75, 190.
    EXPECT_EQ(filmPixel(folder / "quarter.png", 39, 19), "srgb(50,75,190)");
    EXPECT_EQ(filmPixel(folder / "none.png", 0, 0), "srgb(0,100,240)");

    // A folder that is not there: the failure is told, and nothing is left half written.
    const auto failure = FilmHarness::write(top, std::nullopt, folder / "missing" / "frame.png");
    ASSERT_TRUE(failure.has_value());
    EXPECT_NE(failure->find("PNG"), std::string::npos) << *failure;
    std::vector<std::string> others;
    filmFrameNumbers(folder.path(), &others);
    std::sort(others.begin(), others.end());
    EXPECT_EQ(others, (std::vector<std::string>{"none.png", "quarter.png", "top.png"}));
    EXPECT_FALSE(fs::exists(folder / "missing"));
}

TEST(FilmRun, AThinnedRunWritesEveryNthFrameOfTheChosenBeatsAtTwiceThePoints) {
    testsupport::TemporaryFolder folder;
    const fs::path out = folder / "film";
    const testsupport::CapturedRun outcome = filmInProcess({"--out", out.string() + "/", "--beats", "ready,saved", "--every", "30"});
    ASSERT_EQ(outcome.status, 0) << outcome.output << outcome.error;
    const JsonValue summary = JsonValue::parse(outcome.output);
    EXPECT_TRUE(summary.at("ok").asBool());
    EXPECT_EQ(summary.at("frames").asInt64(), 1800);
    EXPECT_EQ(summary.at("output").asString(), out.string());
    EXPECT_EQ(summary.at("pixels").at("w").asDouble(), 1920);
    EXPECT_EQ(summary.at("pixels").at("h").asDouble(), 1080);

    const auto ranges = filmBeatRanges();
    std::vector<int> expected;
    for (const char* name : {"ready", "saved"}) {
        const auto [first, count] = ranges.at(name);
        for (int n = first; n < first + count; ++n)
            if (n % 30 == 0) expected.push_back(n);
    }
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> others;
    EXPECT_EQ(filmFrameNumbers(out, &others), expected);
    EXPECT_EQ(summary.at("drawn").asInt64(), static_cast<std::int64_t>(expected.size()));
    // Neither beat moves the panel, so there are no motion rows, and nothing partial.
    EXPECT_TRUE(others.empty()) << others.front();

    std::vector<std::string> identify = {"identify", "-format", "%w %h\\n"};
    for (int n : expected) identify.push_back((out / fmt::format("frame-{:05d}.png", n)).string());
    const auto sizes = testsupport::runCommand(identify);
    ASSERT_EQ(sizes.status, 0) << sizes.error;
    std::string each;
    for (std::size_t i = 0; i < expected.size(); ++i) each += "1920 1080\n";
    EXPECT_EQ(sizes.output, each);

    // The summary's keys are sorted at every level.
    testsupport::writeFile(folder / "summary.json", outcome.output);
    const auto asWritten = testsupport::runCommand({"jq", "-c", ".", (folder / "summary.json").string()});
    const auto sorted = testsupport::runCommand({"jq", "-c", "-S", ".", (folder / "summary.json").string()});
    ASSERT_EQ(asWritten.status, 0) << asWritten.error;
    EXPECT_EQ(asWritten.output, sorted.output);
}

TEST(FilmRun, TwoShardsInOneFolderMakeOneGapFreeFilmWithTheirOwnMotionRows) {
    testsupport::TemporaryFolder folder;
    const fs::path out = folder / "film";
    for (const char* shard : {"0/2", "1/2"}) {
        SCOPED_TRACE(shard);
        const testsupport::CapturedRun outcome = filmInProcess({"--out", out.string(), "--beats", "reveal", "--shard", shard, "--scale", "0.5"});
        ASSERT_EQ(outcome.status, 0) << outcome.output << outcome.error;
        EXPECT_TRUE(JsonValue::parse(outcome.output).at("ok").asBool());
    }
    const auto [first, count] = filmBeatRanges().at("reveal");
    std::vector<int> expected(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) expected[static_cast<std::size_t>(i)] = first + i;
    std::vector<std::string> others;
    EXPECT_EQ(filmFrameNumbers(out, &others), expected);
    std::sort(others.begin(), others.end());
    EXPECT_EQ(others, (std::vector<std::string>{"motion-0-of-2.json", "motion-1-of-2.json"}));

    // Every in-flight frame has one row, in one shard or the other.
    std::vector<std::int64_t> rowFrames;
    for (const std::string& name : others) {
        const auto text = platform::readWholeFile(out / name);
        ASSERT_TRUE(text.has_value());
        const JsonValue rows = JsonValue::parse(*text);
        for (const JsonValue& row : rows.asArray()) {
            EXPECT_EQ(row.at("beat").asString(), "reveal");
            EXPECT_EQ(row.find("clipped"), nullptr);
            rowFrames.push_back(row.at("frame").asInt64());
        }
    }
    std::sort(rowFrames.begin(), rowFrames.end());
    ASSERT_FALSE(rowFrames.empty());
    EXPECT_EQ(rowFrames.front(), first);
    EXPECT_TRUE(std::adjacent_find(rowFrames.begin(), rowFrames.end(), [](auto a, auto b) { return b != a + 1; }) == rowFrames.end());

    // ffmpeg takes the folder as one film of every frame at 60 per second.
    const fs::path film = folder / "film.mp4";
    const auto encode =
        testsupport::runCommand({(testsupport::sourceDirectory() / "scripts" / "encode-film").string(), out.string(), film.string()});
    ASSERT_EQ(encode.status, 0) << encode.error;
    const auto probe = testsupport::runCommand({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                                "stream=nb_read_frames,width,height,pix_fmt,r_frame_rate", "-of", "csv=p=0",
                                                film.string()});
    ASSERT_EQ(probe.status, 0) << probe.error;
    EXPECT_EQ(probe.output, fmt::format("480,270,yuv420p,60/1,{}\n", count));
}

// A close's last frame lands when its shape and offset are the resting ones within 0.01 and
// the black is gone; anything else is named with where it ended.
TEST(FilmProof, TheLandingOfACloseIsItsRestingShapeWithTheBlackGone) {
    Motion::preset = Motion::Preset::bouncy;
    FilmHarness::Frame closed;
    closed.levels = FilmFixtures::quiet();
    closed.library = FilmFixtures::library();
    const ui::Rect rest = FilmHarness::restingBody(closed);
    const ui::Rect window = PanelFrames::windowFrame(FilmHarness::display(), Motion::preset);
    const double restOffset = rest.midX() - window.midX();
    const auto ended = [&](double width, double height, std::optional<double> offset, double black) {
        FilmHarness::Frame last = closed;
        last.bodyWidth = width;
        last.bodyHeight = height;
        last.bodyOffsetX = offset;
        last.midflight = Midflight{.surfaceOpacity = black};
        return FilmHarness::landingFault(last, "subtle-close");
    };
    const std::string restText = fmt::format("not on the resting {:.0f} \u00d7 {:.0f} (offset {:.0f})", rest.width, rest.height, restOffset);
    EXPECT_EQ(ended(rest.width, rest.height, std::nullopt, 0), std::nullopt);
    EXPECT_EQ(ended(rest.width + 0.009, rest.height - 0.009, restOffset + 0.009, 0), std::nullopt);
    EXPECT_EQ(ended(rest.width, rest.height, std::nullopt, 0.01), "subtle-close: the black was still showing when the close had landed");
    EXPECT_EQ(ended(rest.width + 12.345, rest.height + 3.5, std::nullopt, 0),
              fmt::format("subtle-close: ended at {:.2f} \u00d7 {:.2f} (offset {:.2f}), {}", rest.width + 12.345, rest.height + 3.5, restOffset, restText));
    EXPECT_EQ(ended(rest.width, rest.height, restOffset + 0.5, 0),
              fmt::format("subtle-close: ended at {:.2f} \u00d7 {:.2f} (offset {:.2f}), {}", rest.width, rest.height, restOffset + 0.5, restText));
    // Only a closed frame in flight is judged.
    FilmHarness::Frame open = closed;
    open.expanded = true;
    open.bodyWidth = rest.width + 40;
    open.bodyHeight = rest.height + 40;
    open.midflight = Midflight{.surfaceOpacity = 1};
    EXPECT_EQ(FilmHarness::landingFault(open, "subtle-open"), std::nullopt);
    EXPECT_EQ(FilmHarness::landingFault(closed, "subtle-close"), std::nullopt);
}

// A resting panel may paint its body and the window's margins around it (18 points a side, 34
// below); a pixel in the overshoot room beyond them counts, and nothing drawn is -1.
TEST(FilmProof, PaintInTheOvershootRoomIsCountedAroundTheBodyWhereverItSits) {
    const ui::Rect window{100, 0, 200, 150};
    const auto picture = [&](const std::vector<std::pair<int, int>>& painted) {
        ui::Image image(200, 150, 1);
        std::fill(image.words().begin(), image.words().end(), 0u);
        for (const auto& [x, y] : painted) image.words()[std::size_t(y) * 200 + std::size_t(x)] = 0xff202020u;
        return image;
    };
    // Centred in the window, 100 × 60: the resting area is x 32 to 167, y 0 to 93.
    const ui::Rect centred{150, 0, 100, 60};
    std::vector<std::pair<int, int>> inside;
    for (int y = 0; y < 94; ++y)
        for (int x = 32; x < 168; ++x) inside.emplace_back(x, y);
    EXPECT_EQ(FilmHarness::overshootRoomPaint(picture(inside), centred, window), 0);
    auto beyond = inside;
    for (const auto& pixel : {std::pair{31, 10}, std::pair{168, 10}, std::pair{100, 94}, std::pair{199, 149}}) beyond.push_back(pixel);
    EXPECT_EQ(FilmHarness::overshootRoomPaint(picture(beyond), centred, window), 4);
    // The body 10 points right of the window's middle moves the area with it: x 42 to 177.
    const ui::Rect shifted{160, 0, 100, 60};
    EXPECT_EQ(FilmHarness::overshootRoomPaint(picture({{170, 50}, {177, 93}}), shifted, window), 0);
    EXPECT_EQ(FilmHarness::overshootRoomPaint(picture({{41, 50}, {178, 50}}), shifted, window), 2);
    EXPECT_EQ(FilmHarness::overshootRoomPaint(ui::Image(), centred, window), -1);
}

TEST(FilmRun, TheMotionProofLandsEveryPresetOnItsRestingShape) {
    testsupport::TemporaryFolder folder;
    const testsupport::CapturedRun outcome = filmInProcess({"--proof", "--out", (folder / "proof").string(), "--scale", "0.5"});
    ASSERT_EQ(outcome.status, 0) << outcome.output << outcome.error;
    const JsonValue summary = JsonValue::parse(outcome.output);
    EXPECT_TRUE(summary.at("ok").asBool());
    EXPECT_TRUE(summary.at("failures").asArray().empty());
    EXPECT_EQ(summary.at("pixels").at("w").asDouble(), 240);
    std::vector<std::string> checks;
    for (const JsonValue& check : summary.at("checks").asArray()) checks.push_back(check.asString());
    EXPECT_EQ(checks, (std::vector<std::string>{"bouncy: 0 pixels painted in the overshoot room at rest",
                                                "springy: 0 pixels painted in the overshoot room at rest",
                                                "subtle: 0 pixels painted in the overshoot room at rest"}));
    int frames = 0;
    for (const auto& beat : FilmHarness::proofScript()) frames += beat.frames();
    EXPECT_EQ(summary.at("frames").asInt64(), frames);
    EXPECT_EQ(filmFrameNumbers(folder / "proof").size(), static_cast<std::size_t>(frames));

    // Every proof beat moves the panel: each frame has a motion row, and a closing beat's
    // last row is on the resting capsule with the black gone.
    const auto text = platform::readWholeFile(folder / "proof" / "motion.json");
    ASSERT_TRUE(text.has_value());
    const JsonValue::Array rows = JsonValue::parse(*text).asArray();
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(frames));
    std::map<std::string, JsonValue> lastOfBeat;
    for (const JsonValue& row : rows) lastOfBeat.insert_or_assign(row.at("beat").asString(), row);
    for (const char* beat : {"bouncy-close", "springy-close-recording", "subtle-close"}) {
        SCOPED_TRACE(beat);
        ASSERT_TRUE(lastOfBeat.contains(beat));
        EXPECT_EQ(lastOfBeat.at(beat).at("vs_final").at("w").asDouble(), 0);
        EXPECT_EQ(lastOfBeat.at(beat).at("vs_final").at("h").asDouble(), 0);
        EXPECT_EQ(lastOfBeat.at(beat).at("surface_opacity").asDouble(), 0);
    }
}

// The proof reports paint in the overshoot room as a failure with its count, and a panel that
// drew nothing fails it too.
TEST(FilmProof, TheHeadroomCheckFailsTheProofOnPaintAndOnNothingDrawn) {
    const FilmHarness::HeadroomCheck painted = FilmHarness::headroomCheck(Motion::Preset::springy, 320);
    EXPECT_TRUE(painted.fails);
    EXPECT_EQ(painted.line, "springy: 320 pixels painted in the overshoot room at rest");
    EXPECT_TRUE(FilmHarness::headroomCheck(Motion::Preset::subtle, -1).fails);
    const FilmHarness::HeadroomCheck clean = FilmHarness::headroomCheck(Motion::Preset::bouncy, 0);
    EXPECT_FALSE(clean.fails);
    EXPECT_EQ(clean.line, "bouncy: 0 pixels painted in the overshoot room at rest");
}

TEST(FilmRun, AMotionFileThatCannotBeWrittenFailsTheRun) {
    testsupport::TemporaryFolder folder;
    const fs::path out = folder / "film";
    fs::create_directories(out / "motion.json" / "in the way");
    const testsupport::CapturedRun outcome = filmInProcess({"--out", out.string(), "--beats", "reveal", "--every", "15", "--scale", "0.25"});
    EXPECT_EQ(outcome.status, 1) << outcome.output << outcome.error;
    const JsonValue summary = JsonValue::parse(outcome.output);
    EXPECT_FALSE(summary.at("ok").asBool());
    const auto& failures = summary.at("failures").asArray();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures.front().asString().rfind("motion.json: ", 0), 0u) << failures.front().asString();
    EXPECT_FALSE(filmFrameNumbers(out).empty());
}

}  // namespace
}  // namespace quillbay::harness
