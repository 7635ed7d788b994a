/*
 * Turns one JSON sample of a recorded conversation into a set of PNG pictures: named stills, a
 * social card and a numbered run of frames. websiteAssets drives it: WebsiteSample::read checks
 * the sample, WebsiteStore builds two posed libraries from it, and the still and frame functions
 * describe Shots that are then drawn to files. The libraries are shared by pointer between the
 * Shots, so a WebsiteStore is built once per run and passed to them all. Bad input is thrown as
 * SampleError, while drawing and writing failures come back in a Drawn; websiteAssets turns both
 * into a message and exit code 1.
 */
#include "quillbay/harness/website-assets.hpp"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "platform/ui/host.hpp"
#include "platform/ui/image.hpp"
#include "quillbay/harness/render-fixtures.hpp"
#include "quillbay/harness/render-shot-lists.hpp"
#include "quillbay/library/model/library-model.hpp"
#include "quillbay/shell/command-line.hpp"
#include "tarnwick/voices/speaker-names.hpp"

namespace quillbay::harness {

namespace ui = platform::ui;
namespace fs = std::filesystem;
using platform::JsonValue;
using Clock = std::chrono::system_clock;

namespace {

// Hands back a reference into the given JSON, so the parsed document must outlive the result. A
// key that is present with the wrong kind of value passes here and is refused by the caller's own
// kind check.
const JsonValue& member(const JsonValue& json, std::string_view key) {
    const JsonValue* found = json.find(key);
    if (!found) throw SampleError(fmt::format("the sample has no \"{}\"", key));
    return *found;
}

// The prefix goes in front of the key in the wrong-kind message: "a turn's " with the key text
// gives: a turn's "text" is not a text. Top-level members pass an empty one. A missing key is
// reported by member, without the prefix.
const std::string& textOf(const JsonValue& json, std::string_view key, std::string_view where) {
    const JsonValue& value = member(json, key);
    if (value.kind() != JsonValue::Kind::string) throw SampleError(fmt::format("{}\"{}\" is not a text", where, key));
    return value.asString();
}

// JSON keeps 12 and 12.5 as different kinds, and both are accepted. Range checks are left to the
// caller.
double numberOf(const JsonValue& value, std::string_view what) {
    if (value.kind() != JsonValue::Kind::integer && value.kind() != JsonValue::Kind::number)
        throw SampleError(fmt::format("{} is not a number", what));
    return value.asDouble();
}

const JsonValue::Array& arrayOf(const JsonValue& json, std::string_view key) {
    const JsonValue& value = member(json, key);
    if (value.kind() != JsonValue::Kind::array) throw SampleError(fmt::format("\"{}\" is not a list", key));
    return value.asArray();
}

// Whole seconds as the transcript's time stamps write them: at least two digits each.
std::string stamp(double start) {
    // The cast drops the fraction and needs a value that fits 64 bits, which read's limits on
    // starts ensure. Minutes are not carried into hours: 754.9 gives [12:34] and 3725 gives
    // [62:05].
    const auto seconds = static_cast<std::int64_t>(start);
    return fmt::format("[{:02}:{:02}]", seconds / 60, seconds % 60);
}

// Joins the first count words with single spaces. A count beyond the list takes all of it, and 0
// gives an empty text.
std::string joined(const std::vector<std::string>& words, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count && i < words.size(); ++i) text += (i ? " " : "") + words[i];
    return text;
}

// Every session of the mode: the resting recorder with no texts but the settled one.
SessionPose websitePose(Session::Phase phase, double elapsed, std::string settled) {
    SessionPose pose = restingPose(std::move(phase));
    pose.elapsed = elapsed;
    pose.settled = std::move(settled);
    return pose;
}

// The shot every image of the mode is: only its state, tab, session and library vary.
Shot websiteShot(std::string name, bool expanded, Presentation::Mode mode, const SessionPose& pose,
                 std::shared_ptr<Library> library, bool glowing) {
    // The library must not be null, as it is dereferenced below. posedSettings has to be emplaced
    // before putModelsInState gets a reference to what it holds. The library handed over there is
    // the shared one, not a copy for this shot.
    Shot shot;
    shot.name = std::move(name);
    shot.hasDudid = true;
    shot.expanded = expanded;
    shot.mode = mode;
    shot.session = posedSession(pose);
    shot.library = std::move(library);
    shot.glowing = glowing;
    shot.posedSettings.emplace();
    putModelsInState(*shot.library, *shot.posedSettings);
    return shot;
}

std::string firstCharacters(const std::string& text, std::size_t count) {
    // Whole characters: never cut inside one's bytes.
    std::size_t at = 0, taken = 0;
    while (at < text.size() && taken < count) {
        const auto lead = static_cast<unsigned char>(text[at]);
        // The lead byte tells how many bytes a UTF-8 character takes. For "Let’s" and a count of
        // 4, three single bytes and the three-byte apostrophe bring the cut to byte 6. Code points
        // are counted, so a letter with a separate combining accent counts as two.
        at += lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
        ++taken;
    }
    // A text that ends in the middle of a character can push the position past its end, hence the
    // clamp.
    return text.substr(0, std::min(at, text.size()));
}

}  // namespace

// Every check that the other methods lean on happens here: a positive finite duration, starts that
// convert to whole seconds, and at least one start per turn. An empty list of turns is accepted
// and gives empty texts. The starts are not required to ascend.
WebsiteSample WebsiteSample::read(const JsonValue& json) {
    if (json.kind() != JsonValue::Kind::object) throw SampleError("the sample is not a JSON object");
    WebsiteSample sample;
    sample.noteId = textOf(json, "noteId", "");
    sample.title = textOf(json, "title", "");
    for (const JsonValue& turn : arrayOf(json, "turns")) {
        if (turn.kind() != JsonValue::Kind::object) throw SampleError("a turn is not an object");
        sample.turns.push_back({textOf(turn, "speaker", "a turn's "), textOf(turn, "text", "a turn's ")});
    }
    sample.duration = numberOf(member(json, "duration"), "\"duration\"");
    // websiteFrame divides by the duration, so zero has to be refused here.
    if (!std::isfinite(sample.duration) || sample.duration <= 0)
        throw SampleError(fmt::format("\"duration\" must be a positive number of seconds, not {}", sample.duration));
    for (const JsonValue& start : arrayOf(json, "starts")) {
        const double seconds = numberOf(start, "a start");
        // Time stamps are whole seconds from the beginning: a start must be one.
        if (!std::isfinite(seconds) || seconds < 0 || seconds >= 9.2e18)
            throw SampleError(fmt::format("a start of {} is not a number of seconds from the beginning", seconds));
        sample.starts.push_back(seconds);
    }
    // Later loops run over the turns and index starts with the same position. Surplus starts are
    // harmless and stay unread.
    if (sample.starts.size() < sample.turns.size())
        throw SampleError(fmt::format("\"starts\" has {} entries for {} turns", sample.starts.size(), sample.turns.size()));
    return sample;
}

// Keeps the speakers as the sample writes them, one paragraph per turn with a blank line between:
// "[00:00] [Ana] Hi", then "[00:04] [Ben] Hello". Needs a start for each turn.
std::string WebsiteSample::transcript() const {
    std::string text;
    for (std::size_t i = 0; i < turns.size(); ++i)
        text += fmt::format("{}{} [{}] {}", i ? "\n\n" : "", stamp(starts[i]), turns[i].speaker, turns[i].text);
    return text;
}

// Writes the transcript with numbered speaker labels and returns the names behind the numbers
// separately. Numbers already used in the sample are kept, and every other name gets the lowest
// free one in order of appearance. Speakers Ana, Speaker 1, Ben become 2, 1, 3, with the names 2 =
// Ana and 3 = Ben.
WebsiteSample::StoreTranscript WebsiteSample::storeTranscript() const {
    // "Speaker N" in any case, N a decimal number from 1.
    auto ownNumber = [](std::string_view speaker) -> std::optional<std::int64_t> {
        constexpr std::string_view word = "speaker ";
        // At least one and at most nine digits may follow the word, so the sum below cannot
        // overflow. "Speaker 0" and longer numbers count as ordinary names.
        if (speaker.size() <= word.size() || speaker.size() > word.size() + 9) return std::nullopt;
        for (std::size_t i = 0; i < word.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(speaker[i])) != word[i]) return std::nullopt;
        std::int64_t n = 0;
        for (const char c : speaker.substr(word.size())) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + (c - '0');
        }
        return n >= 1 ? std::optional(n) : std::nullopt;
    };
    // All numbers in use are gathered before any is given out. In a single pass, Ana speaking
    // ahead of "Speaker 1" would be given 1, and the two would merge into one speaker.
    std::set<std::int64_t> taken;
    for (const Turn& turn : turns)
        if (auto n = ownNumber(turn.speaker)) taken.insert(*n);
    StoreTranscript result;
    std::map<std::string, std::int64_t> numbers;
    for (std::size_t i = 0; i < turns.size(); ++i) {
        const Turn& turn = turns[i];
        std::int64_t number = 0;
        if (auto own = ownNumber(turn.speaker)) {
            number = *own;
        } else if (auto found = numbers.find(turn.speaker); found != numbers.end()) {
            number = found->second;
        } else {
            number = 1;
            while (taken.contains(number)) ++number;
            // Both entries are needed: taken keeps the next new name off this number, and numbers
            // gives the same name its number again. Names match exactly, so "Ana" and "ana" are
            // two speakers.
            taken.insert(number);
            numbers.emplace(turn.speaker, number);
            result.names.emplace(number, turn.speaker);
        }
        result.text += fmt::format("{}{} [speaker {}] {}", i ? "\n\n" : "", stamp(starts[i]), number, turn.text);
    }
    // Names as the store keeps them: trimmed, a blank one no name.
    result.names = tarnwick::SpeakerNames::normalized(result.names);
    return result;
}

// The spoken words alone, without stamps or speakers, joined by single spaces. It serves as the
// note's preview and as the text that grows during the recording frames.
std::string WebsiteSample::preview() const {
    std::string text;
    for (std::size_t i = 0; i < turns.size(); ++i) text += (i ? " " : "") + turns[i].text;
    return text;
}

NoteRecord WebsiteSample::note(Clock::time_point captured) const {
    NoteRecord note{noteId, title, "", preview(), captured};
    note.duration = duration;
    return note;
}

// Both libraries are posed from the same document of two notes; they differ in that one has the
// sample's note open on the note screen.
WebsiteStore::WebsiteStore(const WebsiteSample& sample, Clock::time_point now) : preview(sample.preview()) {
    const NoteRecord note = sample.note(now);
    // The companion: the same recording a day earlier, under another name.
    NoteRecord companion = note;
    companion.id = "2026-09-15-1630-launch-check-in";
    companion.title = "Friday launch check-in";
    companion.preview = "Let\u2019s check the download on a fresh machine before we send the announcement.";
    companion.captured = now - std::chrono::hours(24);
    // The qualifier is needed: the variable being declared already hides the function of the same
    // name.
    const StatusDocument document = harness::document(std::vector<JsonValue>{note.json(), companion.json()}, {}, 2, 0, true, "missing");
    LibraryPose listPose;
    listPose.document = document;
    list = posedLibrary(std::move(listPose));
    LibraryPose notePose;
    notePose.document = document;
    notePose.screen = Library::Screen::note;
    notePose.openNoteID = sample.noteId;
    notePose.lastOpenedNoteID = sample.noteId;
    // The note screen reads the store's own labels: the sample's speakers as chips, named ones
    // by their names.
    WebsiteSample::StoreTranscript transcript = sample.storeTranscript();
    noteTranscript = std::move(transcript.text);
    noteSpeakers = std::move(transcript.names);
    // The local record above is also called note, so the member has to be reached through this.
    this->note = posedLibrary(std::move(notePose));
}

// The name of each shot becomes its file name in websiteAssets.
std::vector<Shot> websiteStills(const WebsiteStore& store) {
    using Mode = Presentation::Mode;
    const SessionPose idle = websitePose(Session::Phase::idle(), 0, "");
    SessionPose recording = websitePose(Session::Phase::recording(), 12, firstCharacters(store.preview, 150));
    recording.levels = speech();
    std::vector<Shot> stills;
    stills.push_back(websiteShot("product-idle", false, Mode::recorder, idle, store.list, true));
    stills.push_back(websiteShot("product-recording", true, Mode::recorder, recording, store.list, false));
    stills.push_back(websiteShot("product-library", true, Mode::library, idle, store.list, false));
    stills.push_back(websiteShot("product-note", true, Mode::library, idle, store.note, false));
    stills.back().noteTranscript = store.noteTranscript;
    stills.back().noteSpeakers = store.noteSpeakers;
    stills.push_back(websiteShot("product-settings", true, Mode::settings, idle, store.list, false));
    return stills;
}

// Describes frame j of a sequence at 12 frames a second. The opening takes frames 0 to 47, the
// recording 48 to 131, the saved state 132 to 149, the list 150 to 173, and the open note the
// rest. The picture depends on the arguments alone, so frames can be drawn in any order.
Shot websiteFrame(int j, const WebsiteSample& sample, const WebsiteStore& store) {
    using Mode = Presentation::Mode;
    const double t = j / 12.0;
    const SessionPose idle = websitePose(Session::Phase::idle(), 0, "");
    if (t < 2) return websiteShot("frame", false, Mode::recorder, idle, store.list, true);
    if (t < 4) return websiteShot("frame", true, Mode::recorder, idle, store.list, false);
    if (t < 11) {
        const double progress = (t - 4) / 7;
        const double elapsed = sample.duration * progress;
        const std::vector<std::string> words = piecesOf(store.preview, ' ');
        // Words appear in step with the time: at j = 90, t is 7.5 and progress 0.5, so 100 of 200
        // words show. The cast rounds down, and the full text arrives with the saved state.
        const auto shown = static_cast<std::size_t>(elapsed / sample.duration * static_cast<double>(words.size()));
        SessionPose growing = websitePose(Session::Phase::recording(), elapsed, joined(words, shown));
        std::vector<float> levels(44);
        // A wave over 44 bars that moves with t, each bar 0.7 radians on from the last. The levels
        // stay between 0.05 and 0.75, so no bar vanishes.
        for (int i = 0; i < 44; ++i) levels[static_cast<std::size_t>(i)] = static_cast<float>(std::abs(std::sin(5 * t + 0.7 * i)) * 0.7 + 0.05);
        growing.levels = std::move(levels);
        return websiteShot("frame", true, Mode::recorder, growing, store.list, false);
    }
    if (t < 12.5)
        return websiteShot("frame", true, Mode::recorder, websitePose(Session::Phase::saved(sample.noteId, ""), sample.duration, store.preview),
                           store.list, false);
    if (t < 14.5) return websiteShot("frame", true, Mode::library, idle, store.list, false);
    Shot note = websiteShot("frame", true, Mode::library, idle, store.note, false);
    note.noteTranscript = store.noteTranscript;
    note.noteSpeakers = store.noteSpeakers;
    return note;
}

// Gives a number to each run of frames that look the same, and none to the recording, where each
// frame differs. The limits must match those in websiteFrame: websiteAssets reuses one picture for
// a whole stretch, so a change missing here would repeat a wrong picture.
std::optional<int> stillStretch(int j) {
    const double t = j / 12.0;
    if (t < 2) return 0;
    if (t < 4) return 1;
    if (t < 11) return std::nullopt;
    if (t < 12.5) return 3;
    if (t < 14.5) return 4;
    return 5;
}

ui::View socialCard() {
    const ui::Color cream = ui::Color::srgb(0.96, 0.95, 0.93);
    // The system's orange.
    const ui::Color orange = ui::Color::srgb(1.0, 0.584, 0.0, 0.16);
    const ui::View glow = ui::Fill(ui::Shape::roundedRectangle(110), orange).frame(640, 220).blur(100).offset(0, -200);
    const ui::View pill = ui::Fill(ui::Shape::roundedRectangle(24), ui::Color::black())
                              .frame(260, 48)
                              .shadow(ui::Color::srgb(0.95, 0.77, 0.43), 24, 0, 0);
    const ui::View column =
        ui::VStack({pill, ui::Text("quillbay").font(ui::Font::system(25, ui::FontWeight::semibold)),
                    ui::Text("Keep the conversation.").font(ui::Font::system(72, ui::FontWeight::regular, ui::FontDesign::serif)),
                    ui::Text("On your computer. In your files. Even offline.")
                        .font(ui::Font::system(26))
                        .foregroundColor(ui::Color::white(0.65))},
                   ui::HorizontalAlignment::center, 32)
            .foregroundColor(cream);
    return ui::ZStack({ui::ColorFill(ui::Color::srgb(0.08, 0.09, 0.08)), glow, column}).frame(1200, 630);
}

Drawn drawSocialCard(const fs::path& path) {
    const ui::Image image = ui::renderView(socialCard(), {1200, 630}, 1);
    if (image.isEmpty()) return {{}, Failure{"Social card render failed"}, {}, {}};
    Drawn drawn = writeImage(image, path);
    // The size in points repeats the frame set in socialCard and the size given to renderView; the
    // three have to change together.
    if (drawn.ok()) drawn.points = {1200, 630};
    return drawn;
}

int websiteAssets(const std::vector<std::string>& arguments) {
    const shell::CommandLine line(arguments);
    const std::optional<std::string> samplePath = line.valueAfter("--sample");
    const std::optional<std::string> out = line.valueAfter("--out");
    if (!samplePath || !out) {
        std::fputs("--website-assets needs --sample <json> --out <directory>\n", stderr);
        return 1;
    }
    auto fail = [](const std::string& message) {
        std::fputs(fmt::format("Website assets: {}\n", message).c_str(), stderr);
        return 1;
    };
    try {
        const WebsiteSample sample = WebsiteSample::read(JsonValue::parse(platform::readFileContents(*samplePath)));
        const WebsiteStore store(sample, Clock::now());
        const fs::path folder = *out;
        if (auto failure = makeFolder(folder)) return fail(*failure);
        for (const Shot& still : websiteStills(store)) {
            const Drawn drawn = draw(still, Backdrop::dark, folder / (still.name + ".png"));
            if (!drawn.ok()) return fail(drawn.failure->message);
        }
        if (const Drawn card = drawSocialCard(folder / "social-preview.png"); !card.ok()) return fail(card.failure->message);
        // A still stretch is drawn once and its picture written for each of its frames; the
        // recording's frames are drawn in turn and written meanwhile.
        PictureWriter writer;
        std::optional<std::string> failed;
        // Keeps the first failure only. The loop tests failed before each frame, so it stops soon
        // after one is noted.
        auto noteFailure = [&failed](Drawn drawn) {
            if (!drawn.ok() && !failed) failed = drawn.failure->message;
        };
        std::optional<int> stretch;
        Drawn still;
        for (int j = 0; j < websiteFrameCount && !failed; ++j) {
            const fs::path file = folder / fmt::format("frame-{:04}.png", j);
            const std::optional<int> now = stillStretch(j);
            if (!now) {
                writer.write(render(websiteFrame(j, sample, store), Backdrop::dark), file, noteFailure);
                continue;
            }
            writer.finish();
            // stretch starts empty while now holds a value here, so the first frame is drawn.
            // After the recording, 3 differs from the remembered 1 and a new picture is drawn.
            if (now != stretch) {
                still = draw(websiteFrame(j, sample, store), Backdrop::dark, file);
                stretch = now;
                // A failed drawing ends the loop at the next test, so it is not reused for later
                // frames of the stretch.
                noteFailure(still);
            } else {
                noteFailure(writeEncoded(still, file));
            }
        }
        // Comes before the last look at failed, so that failures from the recording's writes are
        // counted.
        writer.finish();
        if (failed) return fail(*failed);
    } catch (const std::exception& error) {
        return fail(error.what());
    }
    // The counts are plain text: a change to the stills or to websiteFrameCount needs a change
    // here too.
    std::fputs("Website assets: five stills and 216 native frames, no failures.\n", stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace quillbay::harness
