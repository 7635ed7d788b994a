// The default film: one recording told through the real panel, from the capsule at rest
// through five live sentences, saving and the library to the capsule again; and its
// fixtures, the spoken sentences, their timing, the meter and the two posed libraries.

#include <cmath>

#include "quillbay/harness/film-harness.hpp"
#include "quillbay/harness/render-fixtures.hpp"
#include "quillbay/library/model/library-model.hpp"

namespace quillbay::harness {

namespace FilmFixtures {

namespace {

// Laid end to end from 0: each starts where the one before ends its pause.
std::vector<double> starts() {
    // With the sentences below this gives 0, 3.65, 6.55, 11.25 and 14.9. transcript() and levels()
    // both time themselves by this list, which keeps words and meter in step.
    std::vector<double> list;
    double at = 0;
    for (const Utterance& u : utterances()) {
        list.push_back(at);
        at = at + u.seconds + u.pause;
    }
    return list;
}

// Joins the half-open range from..to with single spaces; an empty range gives empty text.
std::string joined(const std::vector<std::string>& words, std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t i = from; i < to; ++i) text += (text.empty() ? "" : " ") + words[i];
    return text;
}

// Opening a note takes three settings that belong together: the open note, the last opened note,
// which is the same one, and the screen that shows it.
std::shared_ptr<Library> posedLibrary(bool open) {
    LibraryPose pose;
    pose.document = fullDocument();
    if (open) {
        pose.openNoteID = "2026-08-15-1432-kitchen-extension-quote";
        pose.lastOpenedNoteID = pose.openNoteID;
        pose.screen = Library::Screen::note;
    }
    return harness::posedLibrary(std::move(pose));
}

}  // namespace

// transcript() uses the number of pieces to decide how many words have been heard at a given
// moment.
std::vector<std::string> Utterance::words() const { return piecesOf(text, ' '); }

// Each entry is the text, the seconds it takes to say and the pause after it. Together they run
// 16.1 s. script() adds up the same list, so a change here also changes the length of its speaking
// and library beats.
const std::vector<Utterance>& utterances() {
    static const std::vector<Utterance> list = {
        {"Okay so, this all runs on my own machine.", 3.1, 0.55},
        {"No internet, nothing leaves the laptop.", 2.2, 0.7},
        {"It hears the mic or headphones, and works out who said what.", 4.2, 0.5},
        {"And then it's, uhh... one press from the clipboard.", 3.2, 0.45},
        {"Summaries coming soon.", 1.2, 0},
    };
    return list;
}

// The sentences in order with one space between them, the same text transcript() has settled once
// the last sentence ends. The saved beat shows it.
const std::string& spoken() {
    static const std::string text = [] {
        std::string all;
        for (const Utterance& u : utterances()) all += (all.empty() ? "" : " ") + u.text;
        return all;
    }();
    return text;
}

// As many bars as levels() returns, each at the height levels() uses for a pause between
// sentences.
const std::vector<float>& quiet() {
    static const std::vector<float> levels(44, 0.015f);
    return levels;
}

// Built on first use and then shared by the frames that show it, so no frame poses a library of
// its own.
const std::shared_ptr<Library>& library() {
    static const std::shared_ptr<Library> made = posedLibrary(false);
    return made;
}

// Goes with openConversation(): script() sets the two together on the same frame.
const std::string& conversation() {
    static const std::string text =
        "[speaker 1] So where did we land on the kitchen extension quote from Halvard?\n\n"
        "[speaker 2] He came in at 34,000 for six weeks, but that excludes the steel.\n\n"
        "[speaker 1] That is higher than I expected. Does he need a decision this week?\n\n"
        "[speaker 2] He wants an answer by Friday, otherwise the slot goes to another job.";
    return text;
}

const std::shared_ptr<Library>& openConversation() {
    static const std::shared_ptr<Library> made = posedLibrary(true);
    return made;
}

// Returns the settled words and the still changing ones at t. A finished sentence is settled
// whole; in the one being spoken, the share of its time gone by gives the words heard, and the
// newest two stay volatile. At t = 1.55, half of the first sentence's 3.1 s, 4 of its 9 words are
// heard: "Okay so," is settled and "this all" is volatile.
std::pair<std::string, std::string> transcript(double t) {
    std::vector<std::string> settled, volatileWords;
    const std::vector<double> at = starts();
    for (std::size_t i = 0; i < utterances().size(); ++i) {
        const Utterance& u = utterances()[i];
        const std::vector<std::string> words = u.words();
        if (t >= at[i] + u.seconds) {
            settled.insert(settled.end(), words.begin(), words.end());
            continue;
        }
        if (t > at[i]) {
            const auto n = static_cast<std::size_t>(std::floor((t - at[i]) / u.seconds * static_cast<double>(words.size())));
            if (n >= 1) {
                // With only one word heard, 0 are settled and that word is volatile. The test also
                // keeps the unsigned n − 2 from wrapping round.
                const std::size_t e = n >= 2 ? n - 2 : 0;
                settled.insert(settled.end(), words.begin(), words.begin() + static_cast<long>(e));
                volatileWords.assign(words.begin() + static_cast<long>(e), words.begin() + static_cast<long>(n));
            }
        }
        // Sentences run in time order, so nothing after the first unfinished one has begun. In a
        // pause the loop ends here with no volatile words.
        break;
    }
    return {joined(settled, 0, settled.size()), joined(volatileWords, 0, volatileWords.size())};
}

// Computed from t alone, so a frame gets the same meter whichever frames were drawn before it, as
// sharding needs.
std::vector<float> levels(double t) {
    const std::vector<double> at = starts();
    std::vector<float> bars;
    for (int i = 0; i < 44; ++i) {
        // Bars run from oldest to newest: bar 0 looks 2.112 s back and bar 43 looks 0.048 s back,
        // so a sound moves towards the front of the list as t grows.
        const double s = t - (44 - i) * 0.048;
        // Three floors tell the states apart: 0 before the recording began, 0.015 in a pause and
        // at least 0.02 during speech.
        double level = 0.015;
        if (s <= 0) level = 0;
        for (std::size_t u = 0; s > 0 && u < utterances().size(); ++u) {
            const double start = at[u], end = start + utterances()[u].seconds;
            if (s < start || s >= end) continue;
            // Fades the sentence in over 0.12 s and out over 0.18 s; 0.06 s after its start g is
            // 0.5. Without it the bars would jump at both ends.
            const double g = std::min({1.0, (s - start) / 0.12, (end - s) / 0.18});
            const double sine = std::sin(8.6 * s);
            // Three waves of different speeds are multiplied so the bars don't visibly repeat.
            // None of the factors passes 1, so neither does the product.
            const double v = (0.88 + 0.12 * std::sin(27.7 * s)) * (0.7 + 0.3 * std::sin(2.7 * s + 1.1)) * (0.45 + 0.55 * sine * sine) * g;
            level = v >= 1 ? 1 : std::max(v, 0.02);
        }
        bars.push_back(static_cast<float>(level));
    }
    return bars;
}

}  // namespace FilmFixtures

namespace FilmHarness {

namespace {

// The closed panel at rest. The film's other frames start from a copy of this and change only what
// their beat needs.
Frame standard() {
    Frame frame;
    frame.levels = FilmFixtures::quiet();
    frame.library = FilmFixtures::library();
    frame.askAIPose = defaultAskAIPose();
    return frame;
}

Frame expandedFrame() {
    Frame frame = standard();
    frame.expanded = true;
    return frame;
}

}  // namespace

// The body height t seconds into a resize from one height to another, under the preset in force
// when it is called. Only the heights matter, so both widths are 0.
double springHeight(double from, double to, double t) {
    Motion::Transition transition;
    transition.from = {{0, from}, 0};
    transition.to = {{0, to}, 0};
    transition.tuning = Motion::tuning(Motion::preset, Motion::Kind::resize);
    transition.start = -1e9;
    // Asked for after the sizes and tuning are in place, since it is worked out from the
    // transition itself.
    transition.duration = transition.restTime();
    // Past the rest time the exact target is returned, so no small remainder of the spring is left
    // in the height.
    if (t >= transition.duration) return to;
    // The progress is a share of the way: from 314 to 387, a share of 0.5 gives 350.5.
    return from + (to - from) * transition.progress(t).height;
}

Camera wide() { return Camera::top((1512.0 + 32) / 2, 1660, 34); }
Camera notch(double width, double margin, double share) { return Camera::top(665 + 185.0 / 2 + 16 + share * width, width, margin); }

// The camera is worked out again at each call, not when the script is built, so it follows the
// output size in force while drawing.
std::function<Camera(double)> fixed(std::function<Camera()> camera) {
    return [camera](double) { return camera(); };
}

// Both ends are evaluated at each call too; p is the beat's progress from 0 to 1.
std::function<Camera(double)> moving(std::function<Camera()> from, std::function<Camera()> to) {
    return [from, to](double p) { return Camera::lerp(from(), to(), p); };
}

// Fills in the four parts a stage beat needs. Card, overlay, dissolve and preset keep their
// defaults until the caller sets them.
Beat beat(std::string name, double seconds, std::function<Camera(double)> camera, std::function<Frame(double)> state) {
    Beat b;
    b.name = std::move(name);
    b.seconds = seconds;
    b.camera = std::move(camera);
    b.state = std::move(state);
    return b;
}

std::vector<Beat> script() {
    double conversation = 0;
    for (const auto& u : FilmFixtures::utterances()) conversation = conversation + u.seconds + u.pause;
    const double speaking = conversation + 0.45;
    // The sum of the other beats' lengths, 28.55 s, which leaves the library beat 1.45 s of the
    // film's 30. A length changed below must be changed here too, or the film no longer lasts 30
    // s.
    const double others = 1.2 + 0.75 + 1.0 + 0.7 + speaking + 0.8 + 1.9 + 0.75 + 3.1 + 0.9 + 0.9;

    auto library = [] {
        Frame frame = expandedFrame();
        frame.mode = Presentation::Mode::library;
        return frame;
    };
    // inputOn() takes a set noteTranscript as the sign that the note has appeared, so it comes
    // with the open library.
    auto conversationFrame = [library] {
        Frame frame = library();
        frame.library = FilmFixtures::openConversation();
        frame.noteTranscript = FilmFixtures::conversation();
        return frame;
    };
    auto recording = [](double t) {
        Frame frame = expandedFrame();
        frame.phase = Session::Phase::recording();
        frame.levels = FilmFixtures::levels(t);
        return frame;
    };

    std::vector<Beat> list;
    list.push_back(beat("at rest", 1.2, moving(wide, [] { return notch(1500, 30); }), [](double) { return standard(); }));
    list.push_back(beat("reveal", 0.75, moving([] { return notch(1500, 30); }, [] { return notch(660, 16); }),
                        [](double t) { return opening(standard(), expandedFrame(), t); }));
    list.push_back(beat("ready", 1.0, fixed([] { return notch(660, 16); }), [](double t) {
        Frame frame = expandedFrame();
        frame.hovered = t > 0.35;
        return frame;
    }));
    // The body grows to its recording height while the camera pulls back. The elapsed time starts
    // from 0 here.
    list.push_back(beat("start", 0.7, moving([] { return notch(660, 16); }, [] { return notch(800, 16); }), [recording](double t) {
        Frame frame = recording(t);
        frame.elapsed = t;
        frame.bodyHeight = springHeight(314, 387, t);
        return frame;
    }));
    list.push_back(beat("speaking", speaking, moving([] { return notch(800, 16); }, [] { return notch(720, 16); }),
                        [recording](double t) {
                            Frame frame = recording(t);
                            // Carries on from the 0.7 s of the start beat, so the shown time
                            // doesn't jump back at the cut.
                            frame.elapsed = t + 0.7;
                            std::tie(frame.settled, frame.volatileText) = FilmFixtures::transcript(t);
                            return frame;
                        }));
    list.push_back(beat("saving", 0.8, fixed([] { return notch(720, 16); }), [](double) {
        Frame frame = expandedFrame();
        frame.phase = Session::Phase::saving();
        frame.elapsed = 8.9;
        return frame;
    }));
    list.push_back(beat("saved", 1.9, fixed([] { return notch(720, 16); }), [](double) {
        Frame frame = expandedFrame();
        frame.phase = Session::Phase::saved("2026-08-17-0912", "");
        frame.elapsed = 8.9;
        frame.settled = FilmFixtures::spoken();
        return frame;
    }));
    list.push_back(beat("to the library", 0.75, moving([] { return notch(720, 16); }, [] { return notch(1060, 16); }),
                        [library](double t) {
                            Frame frame = library();
                            frame.bodyHeight = springHeight(387, 498, t);
                            return frame;
                        }));
    list.push_back(beat("library", 30 - others, moving([] { return notch(1060, 16); }, [] { return notch(980, 8); }),
                        [library](double) { return library(); }));
    list.push_back(beat("the conversation", 3.1, moving([] { return notch(980, 8); }, [] { return notch(900, 6); }),
                        [conversationFrame](double) { return conversationFrame(); }));
    list.push_back(beat("away", 0.9, moving([] { return notch(900, 6); }, wide),
                        [conversationFrame](double t) { return closing(conversationFrame(), standard(), t); }));
    // The same state and framing as the film's first frame, so its end matches its beginning.
    list.push_back(beat("rest", 0.9, fixed(wide), [](double) { return standard(); }));
    return list;
}

}  // namespace FilmHarness

}  // namespace quillbay::harness
