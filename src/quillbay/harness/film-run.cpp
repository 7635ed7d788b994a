// The --film mode: reads the run settings, plays the chosen script beat by beat, draws the
// selected frames, collects motion rows and the proof's checks, writes motion.json and
// prints the summary.

#include <charconv>
#include <cmath>
#include <cstdio>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "platform/ui/animation.hpp"
#include "quillbay/harness/film-harness.hpp"
#include "quillbay/harness/launch-film.hpp"
#include "quillbay/harness/render-fixtures.hpp"
#include "quillbay/harness/render-scenery.hpp"
#include "quillbay/shell/command-line.hpp"

namespace quillbay::harness::FilmHarness {

namespace fs = std::filesystem;
using platform::JsonValue;

namespace {

// The whole text must be the number. from_chars stops at the first character it can't use, so
// "12x" fails the end test, while empty text or a value past 64 bits sets the error.
std::optional<std::int64_t> wholeNumber(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Keeps the same whole-text rule. The isfinite test is needed because from_chars also accepts
// "inf" and "nan".
std::optional<double> realNumber(std::string_view text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// The picture of a beat at t: its card, or the stage through its camera, with its overlay.
platform::ui::View picture(const Beat& beat, const Frame& frame, double t, double progress) {
    // A card takes only the seconds t and replaces the stage entirely. The camera takes progress
    // instead, 0 on the beat's first frame and 1 on its last.
    platform::ui::View shown = beat.card ? beat.card(t) : stageView(frame, beat.camera(progress));
    if (!beat.overlay) return shown;
    return platform::ui::ZStack({shown, beat.overlay(t).frame(output.width, output.height)}, platform::ui::Alignment::topLeading())
        .frame(output.width, output.height, platform::ui::Alignment::topLeading());
}

}  // namespace

// A card has no panel on it, so it gets the default input. Elsewhere the posed shot is consulted
// only when the frame is hovered or its search is focused.
RestingInput inputOn(const Beat& beat, const Frame& frame) {
    if (beat.card) return {};
    RestingInput input = frame.hovered || frame.searchFocused ? posedShot(frame).input() : RestingInput{};
    input.appeared = frame.noteTranscript.has_value();
    return input;
}

int run(const std::vector<std::string>& arguments) {
    const shell::CommandLine line(arguments);
    const bool proof = line.has("--proof");
    const bool launch = !proof && line.has("--launch");
    // The framing and the cards read these two shared values, so they are settled before anything
    // is drawn. What is applied later here wins: --scale over --4k, and --proof's size over
    // --square's.
    output = {960, 540};
    pixelScale = 2;
    if (line.has("--square")) output = {540, 540};
    if (line.has("--4k")) pixelScale = 4;
    if (auto text = line.valueAfter("--scale"))
        if (auto value = realNumber(*text); value && *value > 0) pixelScale = *value;
    std::int64_t divisor = 1, remainder = 0;
    // Values below 2 and unreadable text leave the divisor at 1, which draws every frame.
    if (auto text = line.valueAfter("--every"))
        if (auto value = wholeNumber(*text); value && *value >= 2) divisor = *value;
    std::optional<std::pair<std::int64_t, std::int64_t>> shard;
    if (auto text = line.valueAfter("--shard")) {
        std::vector<std::int64_t> numbers;
        for (const std::string& piece : piecesOf(*text, '/'))
            if (auto value = wholeNumber(piece)) numbers.push_back(*value);
        // "1/4" draws frames 1, 5, 9 and so on, and 0/4 to 3/4 together cover the film once. An
        // accepted shard replaces the divisor from --every.
        if (numbers.size() == 2 && numbers[1] >= 1) {
            shard = {numbers[0], numbers[1]};
            remainder = numbers[0];
            divisor = numbers[1];
        }
    }
    if (proof) output = {480, 270};
    if (auto path = line.valueAfter("--wallpaper")) wallpaperPath() = *path;
    std::error_code error;
    fs::path out = fs::absolute(line.valueAfter("--out").value_or("film"), error).lexically_normal();
    std::string outText = out.string();
    while (outText.size() > 1 && outText.back() == '/') outText.pop_back();
    out = outText;
    fs::create_directories(out, error);  // a failure shows in every frame's write
    std::optional<std::set<std::string>> only;
    if (auto names = line.valueAfter("--beats")) {
        const auto list = piecesOf(*names, ',');
        only = std::set<std::string>(list.begin(), list.end());
    }

    const std::vector<Beat> beats = proof    ? proofScript()
                                    : launch ? (line.has("--thumbnail") ? thumbnailScript() : launchScript())
                                             : script();
    // These totals describe the whole script, even when --beats, --every or --shard draws only
    // part of it. The frames really drawn are counted in drawn.
    double seconds = 0;
    std::int64_t total = 0;
    for (const Beat& beat : beats) {
        seconds += beat.seconds;
        total += beat.frames();
    }

    std::int64_t frameNumber = 0, drawn = 0;
    JsonValue::Array rows, checks, failures;
    auto presetOf = [](const Beat& beat) { return beat.preset.value_or(Motion::Preset::bouncy); };
    for (std::size_t b = 0; b < beats.size(); ++b) {
        const Beat& beat = beats[b];
        // Shared state that springHeight reads, so it has to be set before the beat's state is
        // asked for.
        Motion::preset = presetOf(beat);
        const int n = beat.frames();
        // Skipped beats still use up their frame numbers, so a frame keeps its file name and its
        // shard whichever beats are chosen.
        if (only && !only->contains(beat.name)) {
            frameNumber += n;
            continue;
        }
        std::optional<Frame> last;
        for (int j = 0; j < n; ++j, ++frameNumber) {
            if (frameNumber % divisor != remainder) continue;
            ++drawn;
            const double t = j / 60.0;
            // With 45 frames, j = 22 gives 0.5 and j = 44 gives exactly 1. A one-frame beat would
            // divide by zero, so it stays at 0.
            const double progress = n == 1 ? 0 : static_cast<double>(j) / (n - 1);
            const Frame frame = beat.state(t);
            const platform::ui::View shown = picture(beat, frame, t, progress);
            std::optional<std::pair<platform::ui::View, double>> under;
            RestingInput inputUnder;
            // While dissolving in, the previous beat is held still at its last moment: a 3 s beat
            // is sampled at 3 − 1/60 s with its camera at progress 1.
            if (b > 0 && beat.dissolveIn > 0 && t < beat.dissolveIn) {
                const Beat& previous = beats[b - 1];
                // The previous beat's state must be built under its own preset. This beat's preset
                // goes back below, before the drawing and the motion row.
                Motion::preset = presetOf(previous);
                const double s = previous.seconds - 1.0 / 60;
                const Frame before = previous.state(s);
                under = std::pair{picture(previous, before, s, 1),
                                  platform::ui::curveValue(platform::ui::UnitCurve::easeInOut, t / beat.dissolveIn)};
                inputUnder = inputOn(previous, before);
                Motion::preset = presetOf(beat);
            }
            const std::string tag = fmt::format("frame {} ({}): ", frameNumber, beat.name);
            // A failed write is noted and the film goes on, so one run reports every frame that
            // failed.
            if (auto failure = write(shown, under, out / fmt::format("frame-{:05d}.png", frameNumber), inputOn(beat, frame),
                                     inputUnder))
                failures.push_back(JsonValue::string(tag + *failure));
            if (auto row = motionRow(frame, beat.name, frameNumber, t)) {
                // Read before the row is moved into rows below, which leaves it without dependable
                // contents.
                for (const auto& [key, value] : *row)
                    if (key == "clipped") failures.push_back(JsonValue::string(tag + value.asString()));
                rows.push_back(JsonValue::object(std::move(*row)));
            }
            last = frame;
        }
        // last holds the final frame drawn in this beat, and is empty if the divisor picked none
        // of them.
        if (proof && last)
            if (auto fault = landingFault(*last, beat.name)) failures.push_back(JsonValue::string(*fault));
        // Progress goes to stderr, leaving stdout to the JSON summary alone.
        std::fputs(fmt::format("  {}: {} frames\n", beat.name, n).c_str(), stderr);
    }
    // Each preset's line is listed among the checks. A failing one is repeated among the failures,
    // which decide the exit code.
    if (proof)
        for (Motion::Preset preset : Motion::allPresets) {
            const HeadroomCheck check = headroomCheck(preset, headroomPixels(preset));
            checks.push_back(JsonValue::string(check.line));
            if (check.fails) failures.push_back(JsonValue::string(check.line));
        }
    Motion::preset = Motion::Preset::bouncy;

    if (!rows.empty()) {
        // Shards sharing a folder each keep their own rows.
        const std::string name = shard ? fmt::format("motion-{}-of-{}.json", shard->first, shard->second) : "motion.json";
        std::string text;
        try {
            text = JsonValue::array(std::move(rows)).dumpPrettySorted() + "\n";
        } catch (const platform::JsonError& failure) {
            failures.push_back(JsonValue::string(fmt::format("{}: {}", name, failure.what())));
        }
        // Text is still empty when the rows could not be turned into JSON, and that failure is
        // already noted.
        if (!text.empty()) try {
                platform::writeFileAtomically(out / name, text, platform::Durability::unsynced);
            } catch (const std::exception& failure) {
                failures.push_back(JsonValue::string(fmt::format("{}: {}", name, failure.what())));
            }
    }

    // failures is copied, not moved, because the exit code below still reads it.
    const JsonValue summary = JsonValue::object({
        {"ok", JsonValue::boolean(failures.empty())},
        {"frames", JsonValue::integer(total)},
        {"drawn", JsonValue::integer(drawn)},
        {"fps", JsonValue::number(60.0)},
        {"seconds", JsonValue::number(seconds)},
        {"output", JsonValue::string(out.string())},
        {"pixels", JsonValue::object({{"w", JsonValue::number(output.width * pixelScale)}, {"h", JsonValue::number(output.height * pixelScale)}})},
        {"checks", JsonValue::array(std::move(checks))},
        {"failures", JsonValue::array(failures)},
    });
    std::fputs((summary.dumpPrettySorted() + "\n").c_str(), stdout);
    std::fflush(stdout);
    return failures.empty() ? 0 : 1;
}

}  // namespace quillbay::harness::FilmHarness
