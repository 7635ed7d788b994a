/*
 * Builds invented library data in the forms the real program consumes. Sample rows become JSON
 * records, documentTree wraps them with store facts and blockers, and document sends the result
 * through text and StatusDocument::decode, so a fixture the decoder rejects ends in FixtureError.
 * Fixed samples sit in function-local statics, made on first use and shared for the rest of the
 * process. Status documents, live transcript runs and log runs are built anew on each call. The
 * closing functions put posed sessions and libraries on volatile defaults instead of the user's
 * own.
 */
#include "quillbay/harness/render-fixtures.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string_view>

#include "platform/defaults/user-defaults.hpp"
#include "platform/time/rfc3339.hpp"
#include "platform/ui/canvas.hpp"
#include "platform/ui/image.hpp"
#include "quillbay/harness/render-ai-fixtures.hpp"
#include "quillbay/harness/render-scenery.hpp"

namespace quillbay::harness {

using platform::JsonValue;
using transcription::Channel;
using transcription::LiveBlock;
using transcription::LivePanelRun;

namespace {

std::string isoTime(std::chrono::system_clock::time_point now, std::int64_t offsetSeconds) {
    return platform::formatRFC3339UTC(now + std::chrono::seconds(offsetSeconds));
}

JsonValue texts(std::vector<std::string> values) {
    JsonValue::Array array;
    for (auto& value : values) array.push_back(JsonValue::string(std::move(value)));
    return JsonValue::array(std::move(array));
}

// A row of the sample notes' table, its capture time as seconds before now.
struct SampleRow {
    // Rows are filled by position, so the order of these fields is part of the tables: swapping
    // two strings would still compile and put a summary where a preview belongs. Fields left off
    // the end of a row keep their defaults.
    std::string id;
    std::string title;
    std::string summary;
    std::string preview;
    std::int64_t age = 0;  // seconds before now
    std::string source = "hotkey";
    std::string quality = "ok";
    bool distilled = false;
    std::vector<std::string> topics, people, projects;
    std::optional<std::string> waveform;
    double duration = 0;
    bool video = false;
};

// The braces fill the first five members of NoteRecord by position. The age becomes a moment here:
// 480 means captured eight minutes before now. stem stays empty, so json() derives the file paths
// from the id.
JsonValue record(const SampleRow& n, std::chrono::system_clock::time_point now) {
    NoteRecord note{n.id, n.title, n.summary, n.preview, now - std::chrono::seconds(n.age)};
    note.source = n.source;
    note.quality = n.quality;
    note.distilled = n.distilled;
    note.topics = n.topics;
    note.people = n.people;
    note.projects = n.projects;
    note.waveform = n.waveform;
    note.duration = n.duration;
    note.video = n.video;
    return note.json();
}

// Fixes one moment for the process. Both note lists count their ages back from it, so the ages
// stay comparable however much later the second list is first built.
std::chrono::system_clock::time_point samplesMade() {
    static const auto moment = std::chrono::system_clock::now();
    return moment;
}

}  // namespace

const std::vector<JsonValue>& defaultNotes() {
    static const std::vector<JsonValue> notes = [] {
        const auto now = samplesMade();
        // Ages grow from row to row, from 480 seconds to 5356800, which is 62 days. That alone
        // keeps the list newest first, as nothing here sorts it. The dates inside the ids are
        // fixed text and do not move with the clock. notesWithBrokenOnes depends on the first five
        // rows, and the library shots name rows by id.
        const std::vector<SampleRow> table = {
            {"2026-08-15-1432-kitchen-extension-quote", "Kitchen extension quote from Bertil",
             "Bertil came in at £34k for the extension, six weeks, but that excludes the steel. Wants a decision by Friday.", "",
             480, "hotkey", "ok", true, {"house", "budget"}, {"Bertil"}, {},
             "2i2k2h151i2e1a1313242i2f182h2h1j222f2i241d1i2a151n2s0x112s2e1b2h", 252},
            {"2026-08-15-1330-checkout-bug-walkthrough", "Walkthrough of the checkout bug", "",
             "[0:00] Okay, so this is the basket page. If I remove the last item, watch the total up here. [0:09] It stays "
             "at forty-eight pounds until I refresh the page, which is exactly the…",
             4200, "hotkey", "ok", false, {"bug", "checkout"}, {"Odile"}, {},
             "0k1a1f0p1d1j1n0x0v1b1h1l1c0q0t1e1k1p1i0y0s1a1g1m1f0w0r0z1d1i1b0u", 318, true},
            {"2026-08-15-0910-onboarding-email", "Redesigning the onboarding email",
             "The second email is doing all the work and arrives too late. Move the setup steps into the first one and cut "
             "the third entirely.",
             "", 19200, "hotkey", "ok", true, {"marketing", "email"}, {}, {"tovra"},
             "1p1g1j1g1b1l1r161k1i1c0w17291m1k1w1i15111a1j1g1e1d17170k0u15161q", 418},
            {"2026-08-14-1040-tamsin-q3", "Call with Tamsin about the Q3 numbers", "",
             "[0:00] [speaker 1] Thanks for jumping on. Where did we land with the Q3 numbers? [0:05] [speaker 2] Revenue "
             "is fine. The churn number is not, and I want the cohort split before…",
             93600, "hotkey", "ok", false, {"finance"}, {"Tamsin"}, {"tovra"},
             "0f2s2s2n252s0707071n2s242d2g1u2q2s2s2s2p2n2j2p2g262n050w0h0i0c2s", 1486},
            {"2026-08-13-2140-lamb-recipe", "Recipe: the lamb thing Dad makes",
             "Shoulder, four hours at 140, the spice mix is cumin and dried mint in equal parts with a lot more garlic "
             "than seems sensible.",
             "", 172800, "voice-memos", "ok", true, {"food", "family"}, {"Dad"}, {}, std::nullopt, 96},
            {"2026-08-12-1122-queue-stall", "Why the transcription queue stalls",
             "It is not the workers. The lock file is never released when a job is killed mid-flight, so everything after "
             "it waits forever.",
             "", 271200, "hotkey", "ok", true, {"bug", "infrastructure"}, {}, {"transcription-pipeline"}, std::nullopt, 611},
            {"2026-08-14-1705-standup-notes", "Notes after the Tuesday standup", "",
             "okay so the queue thing is still not fixed and Tamsin thinks it is the retry logic rather than the worker "
             "itself, which would explain why",
             345600, "hotkey", "ok", false, {"work"}, {}, {},
             "1f1x2q0v1a1s0m0l1j0y0z1x120y0x0w0u1i1o1t0z202f231b1i1j2r2q1p1n2s", 194},
            {"2026-08-09-1955-walk-and-talk", "Walk-and-talk: what the app is actually for",
             "Not a note-taking app. A way of not losing the thought between having it and getting to a desk.", "", 518400,
             "hotkey", "ok", true, {"product", "writing"}, {}, {}, std::nullopt, 742},
            {"2026-06-14-1210-untitled", "Untitled recording", "", "", 5356800, "hotkey", "pending", false, {}, {}, {},
             std::nullopt, 31},
        };
        std::vector<JsonValue> records;
        for (const auto& note : table) records.push_back(record(note, now));
        return records;
    }();
    return notes;
}

const std::vector<JsonValue>& notesWithBrokenOnes() {
    static const std::vector<JsonValue> notes = [] {
        const auto& samples = defaultNotes();
        const auto now = samplesMade();
        // Both extra rows lack a summary; the first lacks a title and preview too. They stand
        // first although their ages, 2400 and 5400, exceed the 480 of the first sample, so this
        // list is not in order of capture time.
        std::vector<JsonValue> records = {
            record({"2026-08-15-1102-untitled", "", "", "", 2400, "hotkey", "pending", false, {}, {}, {}, std::nullopt, 12}, now),
            record({"2026-08-15-0904-no-summary", "New Recording 47", "",
                    "uh right so I think the thing about the second one is that it never actually", 5400, "hotkey", "ok",
                    false, {}, {}, {}, std::nullopt, 47},
                   now),
        };
        // Copies samples 0 to 4, so defaultNotes must keep at least five rows.
        records.insert(records.end(), samples.begin(), samples.begin() + 5);
        return records;
    }();
    return notes;
}

// Callers pair this blocker with the access value "denied". documentTree does not derive one from
// the other, so both have to be passed.
const JsonValue& fullDiskAccess() {
    static const JsonValue blocker = JsonValue::object({
        {"id", JsonValue::string("voice-memos-full-disk-access")},
        {"severity", JsonValue::string("blocking")},
        {"title", JsonValue::string("Voice Memos cannot be read yet")},
        {"detail", JsonValue::string("The Voice Memos library lives in a protected folder. Until Terminal has Full Disk Access, "
                                     "importing finds nothing — and reports nothing, which looks like an empty library rather "
                                     "than a permission.")},
        {"steps", texts({"Open System Settings → Privacy & Security → Full Disk Access.",
                         "Turn on the app you run quill from — Terminal, or iTerm.",
                         "Quit that app completely and open it again. The grant only applies at launch."})},
        {"copy_path", JsonValue::string("/home/you/Library/Group Containers/group.com.apple.VoiceMemos.shared")},
        {"open_url", JsonValue::string("x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles")},
        {"open_label", JsonValue::string("Open Full Disk Access")},
    });
    return blocker;
}

// The file names in the steps are the ids of the two extra notes in notesWithBrokenOnes, and the 2
// in the title counts them by hand, so they change together. A pose opens this blocker by putting
// its id in openBlocker.
const JsonValue& unreadableNotes() {
    static const JsonValue blocker = JsonValue::object({
        {"id", JsonValue::string("unreadable-notes")},
        {"severity", JsonValue::string("degraded")},
        {"title", JsonValue::string("2 note files cannot be parsed")},
        {"detail", JsonValue::string("These files are in notes/ but no read path can see them — not this list, not "
                                     "`allocate_id`, not the idempotency check. Usually a hand edit that left the frontmatter "
                                     "invalid. Nothing was lost; nothing can find them either.")},
        {"steps", texts({"2026-08-15-1102-untitled.md: frontmatter is not valid YAML (line 3)",
                         "2026-08-15-0904-no-summary.md: frontmatter is not valid YAML (line 5)",
                         "Fix the frontmatter by hand, or move the file out of notes/."})},
        {"copy_path", JsonValue::string("/home/you/quill/notes")},
        {"open_url", JsonValue()},
        {"open_label", JsonValue()},
    });
    return blocker;
}

// The counts are written as given and not checked against the records: the ordinary document says
// 258 notes while listing nine. notes_truncated does follow the records: nine samples give true,
// the seven of notesWithBrokenOnes give false.
JsonValue documentTree(const std::optional<std::vector<JsonValue>>& notes, const std::vector<JsonValue>& blockers,
                       std::int64_t noteCount, std::int64_t noTranscript, bool exists, const std::string& voiceMemosAccess) {
    // One reading serves generated and last_write, which keeps them exactly twelve hours apart. It
    // is taken per call, while the sample notes count back from samplesMade.
    const auto now = std::chrono::system_clock::now();
    // std::nullopt means the samples, an empty vector a store without notes. Both branches are
    // const lvalues, so the reference binds without copying the list.
    const std::vector<JsonValue>& records = notes ? *notes : defaultNotes();
    return JsonValue::object({
        {"schema", JsonValue::integer(2)},
        {"generated", JsonValue::string(isoTime(now, 0))},
        {"store", JsonValue::object({
                      {"root", JsonValue::string("/home/you/quill")},
                      {"notes_dir", JsonValue::string("/home/you/quill/notes")},
                      {"inbox_dir", JsonValue::string("/home/you/quill/inbox")},
                      {"exists", JsonValue::boolean(exists)},
                      {"from_env", JsonValue::boolean(false)},
                      {"note_count", JsonValue::integer(noteCount)},
                      {"pending_transcript", JsonValue::integer(noTranscript)},
                      {"last_write", JsonValue::string(isoTime(now, -43200))},
                      {"unreadable", JsonValue::array({})},
                  })},
        {"blockers", JsonValue::array(blockers)},
        {"notes", JsonValue::array(records)},
        {"notes_truncated", JsonValue::boolean(records.size() > 7)},
        {"voice_memos", JsonValue::object({
                            {"container", JsonValue::string("/home/you/Library/Group Containers/…")},
                            {"access", JsonValue::string(voiceMemosAccess)},
                        })},
        {"environment", JsonValue::object({{"executable", JsonValue::string("/home/you/quillbay/build/bin/quillbay")}})},
    });
}

StatusDocument document(const std::optional<std::vector<JsonValue>>& notes, const std::vector<JsonValue>& blockers,
                        std::int64_t noteCount, std::int64_t noTranscript, bool exists, const std::string& voiceMemosAccess) {
    // Never the empty document in place of a broken fixture: that would draw as an empty
    // library and pass for a picture of one.
    std::string text;
    try {
        text = documentTree(notes, blockers, noteCount, noTranscript, exists, voiceMemosAccess).dump();
    } catch (const platform::JsonError& error) {
        throw FixtureError(std::string("the posed status document could not be serialised: ") + error.what());
    }
    // A second try block lets the message tell which half failed, since a JsonError can come from
    // serialising above or from decoding here.
    try {
        return StatusDocument::decode(text);
    } catch (const StatusDecodeError& error) {
        throw FixtureError("the posed status document could not be decoded: " + error.description());
    } catch (const platform::JsonError& error) {
        throw FixtureError(std::string("the posed status document could not be decoded: ") + error.what());
    }
}

// A store here has no Voice Memos library beside it.
StatusDocument fullDocument() { return document(std::nullopt, {}, 258, 4, true, "missing"); }

// Draws once and keeps the result, even a failed one: a null pointer is then the answer for the
// rest of the process, so callers must allow for it.
std::shared_ptr<const platform::ui::Image> posterFrame() {
    static const std::shared_ptr<const platform::ui::Image> frame = []() -> std::shared_ptr<const platform::ui::Image> {
        namespace ui = platform::ui;
        constexpr double W = 640, H = 416;
        // The radius also chooses the shape: below zero an ellipse, exactly zero a plain
        // rectangle, above zero a rounded one.
        struct Part {
            double x, y, w, h;
            double radius;  // negative: an ellipse
            ui::Color fill;
        };
        auto grey = [](double g) { return ui::Color::srgb(g, g, g); };
        // Bitmap coordinates, origin at the bottom left.
        const Part parts[] = {
            {72, 36, 496, 336, 12, grey(0.98)},   {72, 342, 496, 30, 12, grey(0.9)},   {72, 342, 496, 12, 0, grey(0.9)},
            {88, 350, 10, 10, -1, ui::Color::srgb(1, 0.37, 0.34)},                       {106, 350, 10, 10, -1, ui::Color::srgb(1, 0.74, 0.18)},
            {124, 350, 10, 10, -1, ui::Color::srgb(0.16, 0.79, 0.26)},                   {100, 304, 150, 16, 4, grey(0.25)},
            {100, 240, 44, 44, 6, grey(0.84)},    {158, 268, 190, 10, 4, grey(0.55)},  {158, 252, 120, 8, 4, grey(0.75)},
            {474, 264, 64, 12, 4, grey(0.35)},    {100, 186, 44, 44, 6, grey(0.84)},   {158, 214, 190, 10, 4, grey(0.55)},
            {158, 198, 120, 8, 4, grey(0.75)},    {474, 210, 64, 12, 4, grey(0.35)},   {100, 132, 44, 44, 6, grey(0.84)},
            {158, 160, 190, 10, 4, grey(0.55)},   {158, 144, 120, 8, 4, grey(0.75)},   {474, 156, 64, 12, 4, grey(0.35)},
            {100, 109, 440, 1, 0, grey(0.86)},    {100, 80, 80, 14, 4, grey(0.3)},     {440, 76, 98, 22, 6, grey(0.15)},
        };
        const std::optional<ui::Image> paper = wallpaper();
        ui::Image image = ui::drawImage({W, H}, 1, [&](ui::GraphicsContext& context) {
            if (paper && !paper->isEmpty()) {
                const double w = paper->width(), h = paper->height();
                // The larger ratio makes the wallpaper cover the whole frame, and centring lets
                // the excess hang over equally on both sides. A 1000 × 1000 paper gives max(0.64,
                // 0.416) = 0.64 and is drawn 640 × 640 at y = -112.
                const double s = std::max(W / w, H / h);
                context.draw(*paper, {(W - s * w) / 2, (H - s * h) / 2, s * w, s * h});
            } else {
                ui::Path background;
                background.addRect({0, 0, W, H});
                context.fill(background, ui::Color::srgb(0.42, 0.52, 0.68));
            }
            // Table order is painting order. The second part is a bar from 342 to 372 with all
            // corners rounded by 12; the third, a plain strip from 342 to 354, covers its lower
            // corners and makes them square.
            for (const Part& part : parts) {
                // The table gives the lower edge counted up from the bottom, while the context
                // needs the upper edge counted down from the top, so the height is subtracted too.
                // The window at y 36, 336 high, lands at 416 - 36 - 336 = 44.
                const ui::Rect rect{part.x, H - part.y - part.h, part.w, part.h};  // y down
                ui::Path path;
                if (part.radius < 0) {
                    path.addEllipse(rect);
                } else if (part.radius == 0) {
                    path.addRect(rect);
                } else {
                    path.addRoundedRect(rect, part.radius, ui::CornerStyle::circular);
                }
                context.fill(path, part.fill);
            }
        });
        if (image.isEmpty()) return nullptr;
        return std::make_shared<const ui::Image>(std::move(image));
    }();
    return frame;
}

// A sine wave gives the rise and fall, a seeded generator roughens it and a running average
// smooths the result, so equal arguments give equal levels. period must not be zero; one wave
// takes 2π × period entries, about 11 at 1.7.
std::vector<float> envelope(std::uint64_t seed, double gain, double period) {
    std::uint64_t x = seed;
    double acc = 0;
    std::vector<float> levels;
    levels.reserve(44);
    for (int i = 0; i < 44; ++i) {
        // The sine is lifted from -1..1 to 0..1 first, since std::pow of a negative base with a
        // fractional exponent is not a number. The power pushes middle values down: at i = 0 the
        // lifted 0.5 becomes about 0.33.
        const double shape = std::pow(std::sin(static_cast<double>(i) / period) * 0.5 + 0.5, 1.6);
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;  // wraps modulo 2^64
        // Takes 24 bits from the upper half of the state, because the low bits of a generator of
        // this kind repeat after short cycles.
        const double r = static_cast<double>((x >> 33) & 0xFFFFFF);
        // 16777215 is 0xFFFFFF, the largest r, so the jitter runs from 0.45 to 1.
        const double jitter = r / 16777215.0 * 0.55 + 0.45;
        // Weights of 0.55 and 0.45 keep acc between 0 and 1. It starts at 0, so the first level is
        // small: a shape of 0.33 adds at most 0.15.
        acc = acc * 0.55 + shape * jitter * 0.45;
        // The cap matters for gains above 1: with the 1.9 of loud, an acc above about 0.53 is cut
        // to 1.
        levels.push_back(static_cast<float>(std::min(gain * acc, 1.0)));
    }
    return levels;
}

JsonValue NoteRecord::json() const {
    // With an empty stem the id "a" gives "notes/a/a". path puts the store root in front of this;
    // transcript, media and video stay relative to the store.
    const std::string files = stem.empty() ? "notes/" + id + "/" + id : stem;
    JsonValue::Object o = {
        {"id", JsonValue::string(id)},
        {"title", JsonValue::string(title)},
        {"summary", JsonValue::string(summary)},
        {"preview", JsonValue::string(preview)},
        {"captured", JsonValue::string(platform::formatRFC3339UTC(std::chrono::floor<std::chrono::seconds>(captured)))},
        {"type", JsonValue::string("memo")},
        {"source", JsonValue::string(source)},
        {"engine", JsonValue::string(source == "voice-memos" ? "apple-tsrp" : "apple-speechanalyzer")},
        {"quality", JsonValue::string(quality)},
        {"distilled", JsonValue::boolean(distilled)},
        {"topics", texts(topics)},
        {"people", texts(people)},
        {"projects", texts(projects)},
        {"path", JsonValue::string("/home/you/quill/" + files + ".md")},
    };
    // waveform and video are left out when there is none, while a duration of zero is still
    // written.
    if (waveform) o.emplace_back("waveform", JsonValue::string(*waveform));
    o.emplace_back("duration_sec", JsonValue::number(duration));
    o.emplace_back("transcript", JsonValue::string(files + ".txt"));
    o.emplace_back("media", JsonValue::string(files + ".m4a"));
    if (video) o.emplace_back("video", JsonValue::string(files + ".mov"));
    return JsonValue::object(std::move(o));
}

// Splitting "a,,b" at commas gives "a" and "b": between the commas end equals start, so nothing is
// pushed. An empty text, or one of separators alone, gives an empty vector.
std::vector<std::string> piecesOf(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        // find returns npos when no separator is left, and the minimum turns that into the end of
        // the text. start then becomes size + 1, which ends the loop.
        const std::size_t end = std::min(text.find(separator, start), text.size());
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

const std::string& settledSentence() {
    static const std::string sentence =
        "The thing I keep coming back to is that the capture has to be free. If I have to think about where a note goes "
        "before I can make it, I will not make it, and the whole point was to catch the thought while it is still moving.";
    return sentence;
}

const std::vector<float>& silence() {
    static const std::vector<float> levels(44, 0.004f);
    return levels;
}
const std::vector<float>& quiet() {
    static const std::vector<float> levels = envelope(11, 0.3, 2.1);
    return levels;
}
const std::vector<float>& speech() {
    static const std::vector<float> levels = envelope(7, 0.95, 1.7);
    return levels;
}
const std::vector<float>& loud() {
    static const std::vector<float> levels = envelope(23, 1.9, 1.3);
    return levels;
}

// liveSpeakerRuns puts this same value on its speaker 2 label, so a caller that has to point at
// that block gets an equal one.
const LiveBlock& liveSpeakerBlock() {
    static const LiveBlock block{"sys:0", {Channel::system}, 290, 296, true};
    return block;
}

// Joined in order, the run texts read as the transcript. Blocks sit on the label runs, while words
// and blank lines carry std::nullopt. The blocks follow one another without overlap, from 280 to
// 309.
std::vector<LivePanelRun> liveSpeakerRuns(const std::optional<std::string>& ruan, const std::optional<std::string>& third) {
    // std::nullopt gives "[speaker 1] ", but an empty string counts as a name and gives "[] ".
    const std::string a = "[" + ruan.value_or("speaker 1") + "] ";
    const std::string c = "[" + third.value_or("speaker 3") + "] ";
    return {
        {a, false, LiveBlock{"mic:0", {Channel::mic}, 280, 289, true}},
        {"So the capture has to be free, otherwise nobody makes the note.", false, std::nullopt},
        {"\n\n", false, std::nullopt},
        {"[speaker 2] ", false, liveSpeakerBlock()},
        {"Agreed. What happens when the meeting runs long?", false, std::nullopt},
        {"\n\n", false, std::nullopt},
        {c, false, LiveBlock{"sys:1", {Channel::system}, 297, 301, true}},
        {"It keeps going, the panel only draws the tail.", false, std::nullopt},
        {"\n\n", true, std::nullopt},
        {a, true, LiveBlock{"mic:0", {Channel::mic}, 302, 309, false}},
        {"Right, and the note gets all of it", true, std::nullopt},
    };
}

// With n = 4 the label reads speaker 5 on slot sys:4, from 104 to 105. liveSpeakerRuns already
// uses sys:0, sys:1 and labels up to speaker 3, so n from 3 upwards repeats neither. The blank
// line is part of the label run, so the result can be appended as it is.
std::vector<LivePanelRun> extraSpeakerRuns(int n) {
    return {
        {"\n\n[speaker " + std::to_string(n + 1) + "] ", false,
         LiveBlock{"sys:" + std::to_string(n), {Channel::system}, n + 100.0, n + 101.0, true}},
        {"Yes.", false, std::nullopt},
    };
}

namespace {

using Stream = Library::LogLine::Stream;

// Each line gets its own random id, so lines with equal text stay distinct.
std::vector<Library::LogLine> log(const std::vector<std::pair<Stream, std::string>>& lines) {
    std::vector<Library::LogLine> result;
    for (const auto& [stream, text] : lines) result.push_back({platform::Uuid::random(), stream, text});
    return result;
}

// A run still going passes std::nullopt as its exit code. Nothing here checks that running and
// exitCode agree.
Library::RunState ingestRun(bool running, std::optional<std::int32_t> exitCode, std::vector<Library::LogLine> lines) {
    Library::RunState run;
    run.label = "Ingest Voice Memos";
    run.command = "QUILL_HOME=/home/you/quill quill ingest voice-memos";
    run.running = running;
    run.exitCode = exitCode;
    run.lines = std::move(lines);
    run.startedAt = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    return run;
}

}  // namespace

// The first line repeats the command set in ingestRun, and the three written ids are rows of
// defaultNotes. They are separate literals and have to be changed together.
Library::RunState runningIngest() {
    return ingestRun(true, std::nullopt,
                     log({{Stream::system, "$ QUILL_HOME=/home/you/quill quill ingest voice-memos"},
                          {Stream::stdout, "reading store /home/you/quill"},
                          {Stream::stdout, "scanning the Voice Memos container"},
                          {Stream::stdout, ""},
                          {Stream::stdout, "  wrote  2026-08-14-1705-standup-notes"},
                          {Stream::stdout, "  wrote  2026-08-12-1122-queue-stall"},
                          {Stream::stdout, "  wrote  2026-08-09-1955-walk-and-talk"}}));
}

// The code 1 appears both as exitCode and in the closing line, and the two must match. The command
// and exit lines use the system stream, the error text stderr.
Library::RunState failedIngest() {
    return ingestRun(false, 1,
                     log({{Stream::system, "$ QUILL_HOME=/home/you/quill quill ingest voice-memos"},
                          {Stream::stdout, "reading store /home/you/quill"},
                          {Stream::stdout, "scanning the Voice Memos container"},
                          {Stream::stderr, "error: Operation not permitted reading"},
                          {Stream::stderr, "  '/home/you/Library/Group Containers/group.com.apple.VoiceMemos…'"},
                          {Stream::stderr, ""},
                          {Stream::stderr, "Full Disk Access is not granted to the app running this command."},
                          {Stream::system, "exited 1"}}));
}

const std::string& updateDownload() {
    static const std::string address = "https://downloads.tarnwick.com/downloads/Quillbay-0.6.0.dmg";
    return address;
}

// The version is spelled here and again in the file name from updateDownload, so both change
// together.
const updates::UpdateNotice::Notice& updateAvailable() {
    static const updates::UpdateNotice::Notice notice = updates::UpdateNotice::Notice::available("0.6.0", updateDownload());
    return notice;
}

// noteIDs must hold at least one id, since front() of an empty vector is undefined.
tarnwick::UnknownVoice unknownVoice(const std::vector<std::string>& noteIDs, std::int64_t speaker, double seconds) {
    tarnwick::UnknownVoice voice;
    for (const auto& id : noteIDs) voice.members.push_back({id, speaker});
    // The lead follows the order given, and sorting touches just the copy in notes. For "b", "a"
    // the lead is the member of "b", while notes reads "a", "b".
    voice.lead = voice.members.front();
    voice.notes = noteIDs;
    std::sort(voice.notes.begin(), voice.notes.end());
    voice.seconds = seconds;
    return voice;
}

// Models count as ready at once, and copying does nothing, so the pasteboard keeps what the user
// had there. Effects not set here keep the defaults of SessionEffects.
SessionEffects posedSessionEffects() {
    SessionEffects effects;
    effects.defaults = platform::UserDefaults::volatileDomain();
    effects.modelsReady = [] { return true; };
    effects.copyText = [](const std::string&) {};
    return effects;
}

std::shared_ptr<Session> posedSession(const SessionPose& pose) { return posedSession(pose, posedSessionEffects()); }

// Starts from the live effects, so whatever is not replaced here stays live. The defaults have to
// be replaced before the effects are moved into libraryInPose.
std::shared_ptr<Library> posedLibrary(LibraryPose pose) {
    LibraryEffects effects = LibraryEffects::live();
    // The people section of a library posed without people reads its switch from here.
    effects.defaults = platform::UserDefaults::volatileDomain();
    return std::shared_ptr<Library>(libraryInPose(std::move(pose), QuillStore{aiStoreRoot()}, std::move(effects)));
}

}  // namespace quillbay::harness
