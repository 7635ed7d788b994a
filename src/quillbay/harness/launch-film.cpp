// The launch film's cards, captions and script, and the thumbnail's.

#include "quillbay/harness/launch-film.hpp"

#include <cmath>

#include "platform/ui/animation.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/logo-tile.hpp"
#include "quillbay/design/panel-surface.hpp"
#include "quillbay/harness/render-ai-fixtures.hpp"
#include "quillbay/harness/render-fixtures.hpp"
#include "quillbay/harness/render-shot-lists.hpp"

namespace quillbay::harness::FilmHarness {

namespace ui = platform::ui;
using ui::View;

namespace {

// The film's type: the rounded system font.
struct LaunchType {
    // The styles below all go through here, so the rounded design is chosen in one place.
    static ui::Font font(double size, ui::FontWeight weight) { return ui::Font::system(size, weight, ui::FontDesign::rounded); }
    static ui::Font wordmark() { return font(58, ui::FontWeight::semibold); }
    static ui::Font line() { return font(23, ui::FontWeight::medium); }
    static ui::Font caption() { return font(23, ui::FontWeight::semibold); }
    static ui::Font statement() { return font(40, ui::FontWeight::semibold); }
    static ui::Font url() { return font(24, ui::FontWeight::semibold); }
};

// The product's web address, as the settings' identity header links it.
constexpr const char* webAddress = "quillbay.app";

// A bubble of one or two lines. fixedSize keeps it as wide as its words even inside captionLayer's
// much wider box, and the padding comes before the background so that the fill and border enclose
// it.
View launchCaption(const std::string& lead, const std::optional<std::string>& follow) {
    std::vector<View> lines = {ui::Text(lead).font(LaunchType::caption()).foregroundColor(Ink::cream)};
    if (follow) lines.push_back(ui::Text(*follow).font(LaunchType::caption()).foregroundColor(Ink::secondary));
    const ui::Shape bubble = ui::Shape::roundedRectangle(18);
    return ui::VStack(std::move(lines), ui::HorizontalAlignment::leading, 4)
        .fixedSize()
        .padding(ui::EdgeInsets{16, 22, 16, 22})
        .background(ui::ZStack({ui::Fill(bubble, ui::Color::black()), ui::StrokeBorder(bubble, Ink::ghost, 1)}))
        .shadow(Panel::ambient.color, Panel::ambient.radius, 0, Panel::ambient.y)
        .shadow(Panel::contact.color, Panel::contact.radius, 0, Panel::contact.y);
}

View launchWordmark(double logo) {
    return ui::VStack({View(LogoTile{logo, LogoTile::Appearance::light}),
                       ui::Text("Quillbay").font(LaunchType::wordmark()).foregroundColor(Ink::cream)},
                      ui::HorizontalAlignment::center, 22);
}

// Black across the whole output with the content centred on it.
View onBlack(View content) {
    // Takes the output size at the time of the call, so the cards also fill a square film.
    return ui::ZStack({ui::ColorFill(ui::Color::black()), std::move(content)}).frame(output.width, output.height);
}

// Rises into place as it fades in.
View entering(View view, double shown, double drop) { return view.opacity(shown).offset(0, (1 - shown) * drop); }

}  // namespace

// Eased progress from 0 at start to 1 at start + duration, held at both ends: ramp(0.6, 0.25, 0.7)
// is the curve at its halfway point. The two early returns also mean a duration of 0 never reaches
// the division.
double ramp(double t, double start, double duration) {
    if (t <= start) return 0;
    if (t >= start + duration) return 1;
    return ui::curveValue(ui::UnitCurve::easeInOut, (t - start) / duration);
}

View titleCard(double t, double seconds) {
    // In a 3 s card the wordmark enters from 0.25 to 0.95, the line from 0.75 to 1.35, and both
    // leave from 2.45 to 2.95. The last frame, at 2.983, is therefore plain black, and that is
    // what the next beat dissolves from.
    const double r1 = ramp(t, 0.25, 0.7), r2 = ramp(t, 0.75, 0.6), r3 = ramp(t, seconds - 0.55, 0.5);
    return onBlack(ui::VStack({entering(launchWordmark(92), r1, 8),
                               entering(ui::Text("Every meeting, remembered \u2014 on your computer.")
                                            .font(LaunchType::line())
                                            .foregroundColor(Ink::secondary),
                                        r2, 6)},
                              ui::HorizontalAlignment::center, 26)
                       .opacity(1 - r3));
}

// The statements enter one after another and stay until they fade out together. The fade is
// counted back from seconds, so that must be the beat's real length; with 5 s it runs from 4.5 to
// 4.95.
View privacyCard(double t, double seconds) {
    struct Statement {
        const char* text;
        ui::Color colour;
        double at;
    };
    const Statement statements[] = {
        {"Runs entirely on your computer.", Ink::cream, 0.2},
        {"No account.", Ink::secondary, 0.9},
        {"Nothing uploaded.", Ink::tertiary, 1.5},
    };
    std::vector<View> lines;
    for (const Statement& s : statements)
        lines.push_back(entering(ui::Text(s.text).font(LaunchType::statement()).foregroundColor(s.colour), ramp(t, s.at, 0.5), 8)
                            .id(s.text));
    return onBlack(ui::VStack(std::move(lines), ui::HorizontalAlignment::leading, 14).opacity(1 - ramp(t, seconds - 0.5, 0.45)));
}

View endCard(double t, double seconds) {
    // The address waits until 1.1 s, after the wordmark has finished entering at 0.8. With 6.5 s
    // the fade-out runs from 5.8 to 6.45.
    const double r1 = ramp(t, 0.2, 0.6), r2 = ramp(t, 1.1, 0.5), r3 = ramp(t, seconds - 0.7, 0.65);
    const ui::Shape capsule = ui::Shape::capsule();
    const View address = ui::Text(webAddress)
                             .font(LaunchType::url())
                             .foregroundColor(Ink::cream)
                             .padding(ui::EdgeInsets{10, 20, 10, 20})
                             .background(ui::ZStack({ui::Fill(capsule, Ink::control), ui::StrokeBorder(capsule, Ink::ghost, 1)}))
                             .opacity(r2)
                             .padding(ui::EdgeInsets{4, 0, 0, 0});
    return onBlack(
        ui::VStack({entering(launchWordmark(92), r1, 8), address}, ui::HorizontalAlignment::center, 24).opacity(1 - r3));
}

// The two ramps multiply, so the caption is fully shown only between them. For 3.7 to 10.8 it is
// half in at 3.85, full from 4.0 to 10.5 and gone at 10.8.
double captionOpacity(const Caption& caption, double t) { return ramp(t, caption.from, 0.3) * (1 - ramp(t, caption.to - 0.3, 0.3)); }

// Here t is the time in the whole film, not in the beat.
View captionLayer(const std::vector<Caption>& captions, double t) {
    std::vector<View> shown;
    for (std::size_t i = 0; i < captions.size(); ++i) {
        const double o = captionOpacity(captions[i], t);
        if (o <= 0) continue;
        // The box starts at the left edge and is 30 points short of the output, so a bubble on its
        // trailing side ends 30 points from the right edge.
        const double box = output.width - 30;
        const View bubble = ui::ZStack({entering(launchCaption(captions[i].lead, captions[i].follow), o, 6)}, ui::Alignment::trailing())
                                .frame(box, std::nullopt, ui::Alignment::trailing());
        // The box centred at ((W − 30) / 2, 0.56 H): its left edge at 0, its middle at 0.56 H.
        shown.push_back(ui::ZStack({bubble}).frame(box, 0).offset(0, 0.56 * output.height).id("caption " + std::to_string(i)));
    }
    return ui::ZStack(std::move(shown), ui::Alignment::topLeading()).frame(output.width, output.height, ui::Alignment::topLeading());
}

// Times are seconds of the whole film, so they depend on the beat lengths in launchScript(). The
// first caption starts 0.7 s into "at rest", which begins at 3.0, and the last ends 0.2 s before
// the privacy card at 61.5. Lengthening a beat means moving the captions after it.
const std::vector<Caption>& launchCaptions() {
    static const std::vector<Caption> list = {
        {"It lives in your notch.", std::nullopt, 3.7, 10.8},
        {"Transcribes as you talk.", "Knows who said what.", 11.4, 26.7},
        {"Saved as plain Markdown,", "on your computer.", 27.3, 32.8},
        {"Every conversation,", "searchable.", 33.4, 43.2},
        {"Jump to any moment.", std::nullopt, 44.0, 54.2},
        {"One press to", "Claude or ChatGPT.", 54.9, 61.3},
    };
    return list;
}

namespace {

// The window framing: width W, centred 0.178 W right of the window's middle, its top 34
// points above the window's, without the tall-output correction.
Camera windowFraming(const FloatingWindow& window, double width) {
    // For the window below at width 1000 in a 960 × 540 output, the centre is x = 772 + 178 = 950
    // and y = 108 + 281.25 − 34 = 355.25. The picture's top is then at 74, which is 34 above the
    // window's 108.
    const double a = output.height / output.width;
    return {{window.origin.x + window.size.width / 2 + 0.178 * width, window.origin.y + a * width / 2 - 34}, width};
}

// Both window beats use this one place and size, so the window stays put when one dissolves into
// the other. Its middle, 492 + 280 = 772, is also the centre of wide().
FloatingWindow useWithAIWindow(View content) {
    FloatingWindow window;
    window.content = std::move(content);
    window.size = {560, 664};
    window.origin = {492, 108};
    return window;
}

// The conversation as the live panel shows it while recording: each speaker's words under
// their label's pill, none of it pending (every shown word has been heard).
std::vector<transcription::LivePanelRun> livePanelRuns(const transcription::LiveTranscript& transcript) {
    return transcription::LiveTranscriptDerived(transcript, true, false).panelRuns;
}

// The closed panel at rest, as in the default film, but with this film's own meter and the library
// the caller picks.
Frame launchStandard(std::shared_ptr<Library> library) {
    Frame frame;
    frame.levels = LaunchFixtures::quiet();
    frame.library = std::move(library);
    frame.askAIPose = defaultAskAIPose();
    return frame;
}

}  // namespace

// Builds the shared fixtures first, then the beats in playing order, and lastly lays the captions
// over them. The beats run after this function has returned, so their functions hold copies of
// what they use.
std::vector<Beat> launchScript() {
    using LaunchFixtures::levels;
    using Mode = Presentation::Mode;
    const std::shared_ptr<Library> before = [] {
        LibraryPose pose;
        pose.document = LaunchFixtures::storeBefore();
        return posedLibrary(std::move(pose));
    }();
    const std::shared_ptr<Library> after = LaunchFixtures::library("");
    std::vector<std::shared_ptr<Library>> typing;
    const std::string word = "pricing";
    // One library for each stage of the typing, from no letters to the whole word: 8 entries,
    // where entry k has k letters typed.
    for (std::size_t k = 0; k <= word.size(); ++k) typing.push_back(LaunchFixtures::library(word.substr(0, k)));
    // The test comes first because back() on an empty list is undefined.
    const double lastEnd = LaunchFixtures::timed().empty() ? 0 : LaunchFixtures::timed().back().end;
    // Taken 1.35 s after the last words end and kept, so the saving and saved beats show the same
    // finished text.
    const transcription::LiveTranscript finalTranscript = LaunchFixtures::transcript(lastEnd + 1.35);
    const std::string finalText = finalTranscript.panelText();
    const std::vector<transcription::LivePanelRun> finalRuns = livePanelRuns(finalTranscript);
    const std::string savedPath = "~/quill/notes/" + LaunchFixtures::recordedID() + "/" + LaunchFixtures::recordedID() + ".md";

    const Frame collapsed = launchStandard(before);
    Frame expanded = collapsed;
    expanded.expanded = true;
    auto savedFrame = [expanded, finalText, savedPath] {
        Frame frame = expanded;
        frame.phase = Session::Phase::saved(LaunchFixtures::recordedID(), savedPath);
        frame.elapsed = 16.0;
        frame.settled = finalText;
        frame.library = LaunchFixtures::library("");
        return frame;
    };
    // Measured from the saved frame itself, because "to the library" starts its resize from this
    // height. A fixed number would make the panel jump at the cut whenever the two differed.
    const double savedHeight = restingBody(savedFrame()).height;
    auto inLibrary = [expanded](std::shared_ptr<Library> library) {
        Frame frame = expanded;
        frame.mode = Mode::library;
        frame.library = std::move(library);
        return frame;
    };
    const FloatingWindow choosing = useWithAIWindow(LaunchFixtures::useWithAI(UseWithAIModel::Step::chooseApp(), UseWithAIModel::Result::none()));
    AskAI::Copied copied = copiedPrompt("claude-code", aiStoreRoot() / "notes" / LaunchFixtures::pricingID() / "");
    // copied is moved into the window's content here and must not be used afterwards.
    const FloatingWindow copiedWindow = useWithAIWindow(
        LaunchFixtures::useWithAI(UseWithAIModel::Step::steps("claude-code"), UseWithAIModel::Result::copied(std::move(copied))));
    Frame afterCollapsed = launchStandard(after);

    // Returns a function, not a camera, so the framing is worked out while drawing, as fixed() and
    // moving() expect.
    auto n = [](double width, double margin, double share = 0.178) { return [=] { return notch(width, margin, share); }; };
    auto cameraOn = [](FloatingWindow window, double width) { return [window, width] { return windowFraming(window, width); }; };

    std::vector<Beat> list;
    {
        // The card hides the stage, but run() still asks for a state on each frame it draws, so a
        // card beat needs one too.
        Beat title = beat("title", 3.0, fixed(wide), [collapsed](double) { return collapsed; });
        // Must repeat the beat's own length, since the card counts its fade-out back from it. The
        // other two cards do the same.
        title.card = [](double t) { return titleCard(t, 3.0); };
        list.push_back(std::move(title));
    }
    {
        Beat rest = beat("at rest", 2.6, moving(wide, n(1320, 26, 0.08)), [collapsed](double) { return collapsed; });
        rest.dissolveIn = 0.5;
        list.push_back(std::move(rest));
    }
    // From here to the note each beat's camera begins where the one before ended, 850 to 830 and
    // 830 to 860 for example, so the cuts don't jump.
    list.push_back(beat("reveal", 0.8, moving(n(1320, 26, 0.08), n(850, 16)),
                        [collapsed, expanded](double t) { return opening(collapsed, expanded, t); }));
    list.push_back(beat("ready", 4.6, moving(n(850, 16), n(830, 16)), [expanded](double t) {
        Frame frame = expanded;
        frame.hovered = t > 3.2;
        return frame;
    }));
    list.push_back(beat("start", 0.7, moving(n(830, 16), n(860, 16)), [expanded](double t) {
        Frame frame = expanded;
        frame.phase = Session::Phase::recording();
        frame.levels = levels(t);
        frame.elapsed = t;
        frame.bodyHeight = springHeight(314, 387, t);
        return frame;
    }));
    list.push_back(beat("speaking", 15.3, moving(n(860, 16), n(835, 16)), [expanded](double t) {
        // Meter, elapsed time and transcript go on from the 0.7 s of the start beat. By the end u
        // has reached 16.0, the time the saving and saved beats hold.
        const double u = t + 0.7;
        Frame frame = expanded;
        frame.phase = Session::Phase::recording();
        frame.levels = levels(u);
        frame.elapsed = u;
        const transcription::LiveTranscript transcript = LaunchFixtures::transcript(u);
        frame.settled = transcript.panelText();
        frame.runs = livePanelRuns(transcript);
        return frame;
    }));
    list.push_back(beat("saving", 0.8, fixed(n(835, 16)), [expanded, finalText, finalRuns](double) {
        Frame frame = expanded;
        frame.phase = Session::Phase::saving();
        frame.elapsed = 16.0;
        frame.settled = finalText;
        frame.runs = finalRuns;
        return frame;
    }));
    list.push_back(beat("saved", 5.2, moving(n(835, 16), n(815, 16)), [savedFrame](double) { return savedFrame(); }));
    list.push_back(beat("to the library", 0.8, moving(n(815, 16), n(975, 5)), [inLibrary, savedHeight](double t) {
        Frame frame = inLibrary(LaunchFixtures::library(""));
        frame.bodyHeight = springHeight(savedHeight, 498, t);
        return frame;
    }));
    list.push_back(beat("library", 3.4, fixed(n(975, 5)), [inLibrary, after](double) { return inLibrary(after); }));
    list.push_back(beat("search", 1.6, fixed(n(975, 5)), [inLibrary, typing](double t) {
        std::size_t k = 0;
        // The first letter comes at 0.25 s and another every 0.17 s: t = 0.6 gives trunc(2.06) + 1
        // = 3, "pri". The word is complete at about 1.27 s. The limit of 7 is the length of
        // "pricing" and the last index in typing, so a different word needs a different limit.
        if (t >= 0.25) k = static_cast<std::size_t>(std::min(7.0, std::max(0.0, std::trunc((t - 0.25) / 0.17) + 1)));
        Frame frame = inLibrary(typing[k]);
        frame.searchFocused = true;
        return frame;
    }));
    list.push_back(beat("results", 4.7, moving(n(975, 5), n(965, 4)), [inLibrary, typing](double) {
        Frame frame = inLibrary(typing.back());
        frame.searchFocused = true;
        return frame;
    }));
    {
        Beat note = beat("the note", 11.0, moving(n(965, 4), n(955, 2)), [inLibrary](double t) {
            // The position runs from 3 to 7.6 s, then jumps to 86 at 4.6 s into the beat and runs
            // on to about 92.4, while the caption about jumping to a moment is up.
            const double at = t < 4.6 ? 3 + t : 86 + (t - 4.6);
            Frame frame = inLibrary(LaunchFixtures::openPricing(at, std::nullopt));
            frame.noteTranscript = LaunchFixtures::pricingTranscript();
            return frame;
        });
        note.dissolveIn = 0.4;
        list.push_back(std::move(note));
    }
    // The Use-with-AI window over the desktop, the camera on the window.
    auto windowBeat = [&](std::string name, double seconds, const FloatingWindow& window, double from, double to, double dissolve) {
        // The window is copied into the beat's functions. windowBeat itself captures by reference,
        // which is enough because it is called only within this function.
        Beat b = beat(std::move(name), seconds, moving(cameraOn(window, from), cameraOn(window, to)), [afterCollapsed, window](double) {
            Frame frame = afterCollapsed;
            frame.window = window;
            return frame;
        });
        b.dissolveIn = dissolve;
        return b;
    };
    list.push_back(windowBeat("choose an app", 3.0, choosing, 1000, 980, 0.4));
    // Its camera starts at the width where the beat before ended, so during the dissolve only the
    // window's content changes.
    list.push_back(windowBeat("copied", 4.0, copiedWindow, 980, 950, 0.3));
    {
        Beat privacy = beat("privacy", 5.0, fixed(wide), [collapsed](double) { return collapsed; });
        privacy.card = [](double t) { return privacyCard(t, 5.0); };
        privacy.dissolveIn = 0.45;
        list.push_back(std::move(privacy));
    }
    {
        Beat end = beat("end", 6.5, fixed(wide), [collapsed](double) { return collapsed; });
        end.card = [](double t) { return endCard(t, 6.5); };
        end.dissolveIn = 0.4;
        list.push_back(std::move(end));
    }

    // Captions over every beat that is not a card, on the film's own clock.
    double start = 0;
    for (Beat& b : list) {
        // start is captured by value, so each beat keeps its own place in the film. The "start"
        // beat begins at 11.0, so its t = 0.5 is 11.5, a third of the way into the second
        // caption's fade-in.
        if (!b.card) b.overlay = [start](double t) { return captionLayer(launchCaptions(), start + t); };
        // Cards add their length too; left out, they would make the later captions come too late.
        start += b.seconds;
    }
    return list;
}

std::vector<Beat> thumbnailScript() {
    Frame frame = launchStandard(LaunchFixtures::openPricing(44, std::nullopt));
    frame.noteTranscript = LaunchFixtures::pricingTranscript();
    frame.expanded = true;
    frame.mode = Presentation::Mode::library;
    // Lasts a sixtieth of a second, a single frame at the film's 60 frames per second. run() gives
    // a one-frame beat progress 0.
    Beat thumbnail = beat("thumbnail", 1.0 / 60, fixed([] { return notch(820, -40, 0.178); }), [frame](double) { return frame; });
    thumbnail.overlay = [](double) {
        // The shade is clear up to 45% of the width and darkens to 0.85 at the right edge, which
        // keeps the panel visible on the left and the words readable on the right.
        const View shade = ui::ColorFill(ui::Color::black())
                               .gradientMask({0.45, 0.5}, {1, 0.5}, {{0, 0}, {0.5, 0.55}, {1, 0.85}});
        // The left inset places the words 62% of the way across, 595.2 points in a 960-point
        // output, over the shaded part. It is read while drawing and so follows the output size.
        const View words =
            ui::VStack({View(LogoTile{76, LogoTile::Appearance::light}),
                        ui::Text("Quillbay")
                            .font(ui::Font::system(84, ui::FontWeight::bold, ui::FontDesign::rounded))
                            .foregroundColor(Ink::cream)
                            .lineSpacing(-6)
                            .fixedSize(),
                        ui::Text("Meetings, transcribed\non your computer.")
                            .font(ui::Font::system(26, ui::FontWeight::semibold, ui::FontDesign::rounded))
                            .foregroundColor(Ink::secondary)
                            .fixedSize()},
                       ui::HorizontalAlignment::leading, 18)
                .padding(ui::EdgeInsets{0, 0.62 * output.width, 0, 0});
        return ui::ZStack({shade, words}, ui::Alignment::leading()).frame(output.width, output.height, ui::Alignment::leading());
    };
    return {thumbnail};
}

}  // namespace quillbay::harness::FilmHarness
