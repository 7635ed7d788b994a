// The launch film's story as data: a five-line conversation timed word by word, its live
// transcript and meter, the sample notes and the store before and after the recording,
// and the posed library, open note and Use-with-AI window.

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/time/time-zone.hpp"
#include "quillbay/ai/view/use-with-ai-view.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "quillbay/harness/launch-film.hpp"
#include "quillbay/harness/render-ai-fixtures.hpp"
#include "quillbay/harness/render-fixtures.hpp"
#include "tarnwick/waveform/waveform.hpp"
#include "transcription/transcript-timecodes.hpp"

namespace quillbay::harness::LaunchFixtures {

namespace ui = platform::ui;
using platform::JsonValue;
using Clock = std::chrono::system_clock;

namespace {

struct Line {
    int speaker;
    const char* text;
    double seconds;
    double pause;
};
constexpr Line lines[] = {
    {1, "Where did we land on the onboarding redesign?", 2.7, 0.4},
    {2, "It's done. Setup takes ninety seconds now, not four minutes.", 3.4, 0.4},
    {1, "Nice. Can we ship it this week?", 2.0, 0.4},
    {2, "Thursday, once the copy is final.", 1.9, 0.4},
    {1, "Great. Put it on the launch list.", 2.0, 0},
};

// Seconds since 1970 of the clock's moment minutesAgo before it.
double secondsBefore(double minutesAgo) {
    return std::chrono::duration<double>(now().time_since_epoch()).count() - minutesAgo * 60;
}

Clock::time_point momentBefore(double minutesAgo) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secondsBefore(minutesAgo))));
}

JsonValue note(const std::string& id, const std::string& title, const std::string& preview, double minutesAgo, double duration,
               double seed) {
    NoteRecord note{id, title, "", preview, momentBefore(minutesAgo)};
    note.waveform = waveform(seed, 32, 1);
    note.duration = duration;
    note.stem = "notes/" + id;
    return note.json();
}

// The moment every word has been shown.
double afterTheLastWord() { return (timed().empty() ? 0 : timed().back().end) + 1.35; }

std::shared_ptr<Library> posed(LibraryPose pose) {
    pose.document = store();
    return harness::posedLibrary(std::move(pose));
}

}  // namespace

const std::vector<TimedLine>& timed() {
    static const std::vector<TimedLine> list = [] {
        std::vector<TimedLine> made;
        double clock = 0.55;
        for (const Line& line : lines) {
            TimedLine timedLine{line.speaker, clock, clock + line.seconds, {}};
            const std::vector<std::string> words = piecesOf(line.text, ' ');
            double total = 0;
            for (const std::string& word : words) total += static_cast<double>(word.size()) + 1.5;
            double at = clock;
            for (const std::string& word : words) {
                const double end = at + line.seconds * (static_cast<double>(word.size()) + 1.5) / total;
                timedLine.words.push_back({word, at, end});
                at = end;
            }
            // The last word ends with its line, whatever the sum's rounding.
            if (!timedLine.words.empty()) timedLine.words.back().end = timedLine.end;
            made.push_back(std::move(timedLine));
            clock += line.seconds + line.pause;
        }
        return made;
    }();
    return list;
}

const std::vector<float>& quiet() {
    static const std::vector<float> levels(44, 0.015f);
    return levels;
}

std::optional<Clock::time_point> clockReading(const char* text) {
    if (!text) return std::nullopt;
    const char* end = text + std::strlen(text);
    double seconds = 0;
    const auto [stop, error] = std::from_chars(text, end, seconds);
    // Far past what the clock holds counts as no reading.
    if (error != std::errc() || stop != end || !std::isfinite(seconds) || std::abs(seconds) > 1e11) return std::nullopt;
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
}

Clock::time_point now() {
    static const Clock::time_point moment = clockReading(std::getenv("LAUNCH_FILM_NOW")).value_or(Clock::now());
    return moment;
}

std::string id(double minutesAgo, const std::string& slug) {
    const auto seconds = static_cast<std::int64_t>(std::floor(secondsBefore(minutesAgo)));
    const std::int64_t local = seconds + platform::TimeZone::current().offsetAt(seconds);
    const auto day = std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(std::chrono::seconds(local)));
    const std::chrono::year_month_day date(day);
    const std::int64_t inDay = local - std::chrono::sys_seconds(day).time_since_epoch().count();
    return fmt::format("{:04}-{:02}-{:02}-{:02}{:02}-{}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                       static_cast<unsigned>(date.day()), inDay / 3600, inDay / 60 % 60, slug);
}

const std::string& recordedID() {
    static const std::string made = id(-8, "onboarding-redesign-sync");
    return made;
}

const std::string& pricingID() {
    static const std::string made = id(130, "pricing-page-review");
    return made;
}

std::string waveform(double seed, int bars, double busy) {
    std::vector<int> levels;
    for (int i = 0; i < bars; ++i) {
        const double v = busy * (0.3 * std::sin(seed + 0.9 * i) * std::sin(2.1 * seed + 0.23 * i) + 0.45 + 0.18 * std::sin(5.3 * seed + 2.7 * i));
        const double level = v >= 1 ? 1 : std::max(v, 0.08);
        levels.push_back(static_cast<int>(std::round(level * 100)));
    }
    return tarnwick::Waveform::encode(levels);
}

std::vector<JsonValue> notes(bool includingRecorded) {
    struct Older {
        const char* slug;
        const char* title;
        double minutesAgo, duration, seed;
        const char* preview;
    };
    static const Older older[] = {
        {"pricing-page-review", "Pricing page review with Orla", 130, 252, 1.7,
         "[0:00] [speaker 1] Okay, the new pricing page is up. First reaction? [0:41] [speaker 2] The table is much clearer. I'd drop "
         "the monthly toggle\u2026"},
        {"standup-search-latency", "Standup: search latency", 1320, 582, 2.9,
         "[0:00] [speaker 1] Search is back under a hundred milliseconds on the big accounts. [0:12] [speaker 2] Was it the index or "
         "the cache?\u2026"},
        {"fenwold-renewal-call", "Fenwold renewal call", 1560, 1874, 4.2,
         "[0:00] [speaker 1] Thanks for making time. How has the rollout gone on your side? [0:09] [speaker 2] Better than expected, "
         "honestly\u2026"},
        {"design-crit-empty-states", "Design crit: empty states", 1740, 1096, 5.6,
         "[0:00] [speaker 1] Let's start with the library when it's empty. It reads like an error right now. [0:08] [speaker 2] "
         "Agreed\u2026"},
        {"pricing-experiment-readout", "Pricing experiment readout", 4320, 846, 6.8,
         "[0:00] [speaker 1] So the annual-first layout won, but only on desktop. [0:11] [speaker 2] What happened on mobile?\u2026"},
        {"one-on-one-tove", "1:1 with Tove", 5850, 1622, 8.1,
         "[0:00] [speaker 1] How are you finding the new on-call rota? [0:06] [speaker 2] Quieter, which is good\u2026"},
        {"hiring-sync-frontend", "Hiring sync: frontend role", 7400, 1318, 9.4,
         "[0:00] [speaker 1] Two strong candidates this week. [0:05] [speaker 2] The take-home from the second one was excellent\u2026"},
    };
    std::vector<JsonValue> list;
    if (includingRecorded) {
        std::string preview = transcript(afterTheLastWord()).noteText();
        for (auto at = preview.find("\n\n"); at != std::string::npos; at = preview.find("\n\n", at + 1)) preview.replace(at, 2, " ");
        list.push_back(note(recordedID(), "Onboarding redesign sync", preview, -8, 15, 0.4));
    }
    for (const Older& o : older) {
        const std::string noteID = std::string_view(o.slug) == "pricing-page-review" ? pricingID() : id(o.minutesAgo, o.slug);
        list.push_back(note(noteID, o.title, o.preview, o.minutesAgo, o.duration, o.seed));
    }
    return list;
}

const StatusDocument& store() {
    static const StatusDocument made = document(notes(true), {}, 214, 0, true, "ok");
    return made;
}

const StatusDocument& storeBefore() {
    static const StatusDocument made = document(notes(false), {}, 214, 0, true, "ok");
    return made;
}

transcription::LiveTranscript transcript(double t) {
    transcription::LiveTranscript live;
    for (const TimedLine& line : timed()) {
        std::vector<transcription::Segment> shown;
        for (const Word& word : line.words)
            if (word.end + 0.35 <= t) shown.push_back({word.text, word.start, word.end});
        if (shown.empty()) continue;
        const transcription::SpeakerTurn turn{line.speaker == 1 ? "mic:0" : "sys:0", line.start, std::min(shown.back().end, line.end)};
        auto& segments = line.speaker == 1 ? live.micSegments : live.systemSegments;
        auto& turns = line.speaker == 1 ? live.micTurns : live.systemTurns;
        segments.insert(segments.end(), shown.begin(), shown.end());
        turns.push_back(turn);
    }
    live.labelsLoneSpeaker = false;
    return live;
}

std::vector<float> levels(double t) {
    std::vector<float> bars;
    for (int i = 0; i < 44; ++i) {
        const double a = t - (44 - i) * 0.048;
        double level = 0;
        if (a > 0) {
            level = 0.02;
            for (const TimedLine& line : timed()) {
                if (a < line.start || a >= line.end) continue;
                const double envelope = std::min({(a - line.start) / 0.12, (line.end - a) / 0.18, 1.0});
                const double s = line.speaker, w = line.speaker == 1 ? 1 : 0.82;
                const double sine = std::sin(8.9 * a + s);
                const double value = w * (0.88 + 0.12 * std::sin(29.3 * a)) * (0.7 + 0.3 * std::sin(2.3 * a + 0.7)) *
                                     (0.45 + 0.55 * sine * sine) * envelope;
                level = value >= 1 ? 1 : std::max(value, 0.02);
                break;
            }
        }
        bars.push_back(static_cast<float>(level));
    }
    return bars;
}

std::shared_ptr<Library> library(const std::string& query) {
    LibraryPose pose;
    pose.query = query;
    return posed(std::move(pose));
}

const std::string& pricingTranscript() {
    static const std::string text =
        "[0:00] [speaker 1] Okay, the new pricing page is up. First reaction?\n\n"
        "[0:41] [speaker 2] The table is much clearer. I'd drop the monthly toggle, though. Almost nobody uses it.\n\n"
        "[1:26] [speaker 1] Agreed. What about the FAQ? It keeps getting longer.\n\n"
        "[2:58] [speaker 2] Keep the refund question and the system requirements. Link out for the rest.\n\n"
        "[3:37] [speaker 1] Done. I'll have the new version up tonight.";
    return text;
}

std::shared_ptr<Library> openPricing(double at, std::optional<Library::ToastMessage> toast) {
    LibraryPose pose;
    pose.screen = Library::Screen::note;
    pose.openNoteID = pricingID();
    pose.lastOpenedNoteID = pricingID();
    pose.posedToast = std::move(toast);
    PlayerPose playing{at, 252, {}};
    for (const transcription::TimedBlock& block : transcription::TranscriptTimecodes::parse(pricingTranscript()))
        if (block.start) playing.blockStarts.push_back(*block.start);
    pose.player = std::move(playing);
    return posed(std::move(pose));
}

ui::View useWithAI(UseWithAIModel::Step step, UseWithAIModel::Result result) {
    UseWithAIShot shot{"launch", std::move(step), AIScope::recording(pricingID()), std::move(result),
                       installedApps({"claude", "chatgpt"}), std::nullopt, aiCatalogue()};
    return ui::View(UseWithAIView{shot.model(), [](const UseWithAIView::Action&) {}})
        .environment(offscreenRender, true)
        .environment(ui::StandardEnvironment::colorScheme, ui::ColorScheme::dark);
}

}  // namespace quillbay::harness::LaunchFixtures
