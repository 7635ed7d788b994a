// The note screen's player row and transcript: the gutter, the speaker numbers and marks,
// the heard block, click to seek, and offscreen renders with what they read out.

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>

#include "platform/capture/fake-sound-server.hpp"
#include "platform/concurrency/scheduler.hpp"
#include "platform/ui/host.hpp"
#include "platform/ui/pasteboard.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "quillbay/design/waveform.hpp"
#include "quillbay/harness/posed-player.hpp"
#include "quillbay/note/view/note-audio-transport.hpp"
#include "quillbay/note/view/note-transcript-view.hpp"
#include "support/keyboard-walk.hpp"
#include "support/rendered-images.hpp"

namespace quillbay {
namespace {

using namespace platform::ui;
using transcription::TimedBlock;

// A null start makes an untimed block and a null speaker an unlabelled one; the tests below use
// both.
TimedBlock noteViewsBlock(std::optional<double> start, std::optional<std::string> speaker, std::string text) {
    return TimedBlock{start, std::move(speaker), std::move(text)};
}

// Walks the tree depth first, so a node's own label comes before those of its children. Empty
// labels are kept as entries.
std::vector<std::string> noteViewsLabels(const AccessibilityNode& node) {
    std::vector<std::string> labels{node.label};
    for (const auto& child : node.children) {
        auto inner = noteViewsLabels(child);
        labels.insert(labels.end(), inner.begin(), inner.end());
    }
    return labels;
}

// Matches part of a label, so "Ada" is also found inside "Ada, at 0:04, Second words.". A false
// result therefore means that no label in the tree contains the text at all.
bool noteViewsHasLabel(const AccessibilityNode& tree, const std::string& part) {
    for (const auto& label : noteViewsLabels(tree))
        if (label.find(part) != std::string::npos) return true;
    return false;
}

TEST(NoteTranscript, GutterNumbersOrderAndMarks) {
    // The width steps up at two starts: 28 below 600 s, 34 from 600 s and 46 from 3600 s. The
    // pairs {600, 3} and {3600, 5} put the long start first, so taking the last block's start
    // instead of the largest would fail. No blocks, or untimed ones alone, fall back to 28.
    struct Gutter {
        std::vector<std::optional<double>> starts;
        double width;
    };
    const Gutter gutters[] = {
        {{}, 28}, {{std::nullopt, std::nullopt}, 28}, {{12, 599}, 28}, {{600, 3}, 34}, {{3599}, 34}, {{3600, 5}, 46},
    };
    for (const Gutter& g : gutters) {
        std::vector<TimedBlock> blocks;
        for (auto start : g.starts) blocks.push_back(noteViewsBlock(start, std::nullopt, "x"));
        // The failure text gives the number of starts in the row of the table, which helps to tell
        // which row went wrong.
        EXPECT_EQ(NoteTranscript::gutterWidth(blocks), g.width) << g.starts.size();
    }

    // The number has to be plain digits: a blank after it is tolerated and a bare "7" counts,
    // while "2b", a number spelled out, blanks and a null label all give none.
    const std::pair<std::optional<std::string>, std::optional<int>> labels[] = {
        {"speaker 12", 12}, {"speaker 3 ", 3}, {"Speaker", std::nullopt}, {"speaker two", std::nullopt},
        {"", std::nullopt}, {"   ", std::nullopt}, {std::nullopt, std::nullopt}, {"speaker 2b", std::nullopt}, {"7", 7},
    };
    for (const auto& [label, number] : labels) EXPECT_EQ(NoteTranscript::number(label), number) << label.value_or("none");

    // The order is that of first appearance, with repeats dropped. Here the labels run 2, 1, none,
    // 2, guest, 3; the second 2 adds nothing, the unlabelled block and "guest" have no number, and
    // 2, 1, 3 is left.
    const std::vector<TimedBlock> blocks{noteViewsBlock(0, "speaker 2", "a"), noteViewsBlock(1, "speaker 1", "b"),
                                         noteViewsBlock(2, std::nullopt, "c"), noteViewsBlock(3, "speaker 2", "d"),
                                         noteViewsBlock(4, "guest", "e"), noteViewsBlock(5, "speaker 3", "f")};
    EXPECT_EQ(NoteTranscript::speakersInOrder(blocks), (std::vector<int>{2, 1, 3}));

    using tarnwick::VoiceSource;
    // Both maps are keyed by speaker number. Speaker 1 is in both, 2 and 3 have marks alone, 4 has
    // a suggestion alone and 5 is in neither, so the calls below cover the combinations.
    const std::map<int, VoiceSource> marks{{1, VoiceSource::recognised}, {2, VoiceSource::typed}, {3, VoiceSource::confirmed}};
    const std::map<int, pipeline::VoiceSuggestion> suggestions{{1, {"p-ada", "Ada"}}, {4, {"p-bo", "Bo"}}};
    using Kind = NoteTranscript::Voice::Kind;
    // Speaker 1 has a name, a recognised mark and a suggestion. The name rules the suggestion out,
    // so the mark decides the kind.
    EXPECT_EQ(NoteTranscript::voice(1, "Ada", marks, suggestions)->kind, Kind::recognised);
    EXPECT_FALSE(NoteTranscript::voice(2, "Ben", marks, suggestions));  // typed
    EXPECT_FALSE(NoteTranscript::voice(3, "Cy", marks, suggestions));  // confirmed
    EXPECT_FALSE(NoteTranscript::voice(4, "Named", marks, suggestions));  // suggestions count for unnamed speakers only
    // The same number 4 as in the call before, now without a name: that alone turns the answer
    // from none into a suggestion.
    const auto suggested = NoteTranscript::voice(4, std::nullopt, marks, suggestions);
    ASSERT_TRUE(suggested);
    EXPECT_EQ(suggested->kind, Kind::suggested);
    EXPECT_EQ(suggested->suggestion.name, "Bo");
    EXPECT_FALSE(NoteTranscript::voice(5, std::nullopt, marks, suggestions));
    // Without a number there is nothing to look up in either map.
    EXPECT_FALSE(NoteTranscript::voice(std::nullopt, std::nullopt, marks, suggestions));
}

// The frames of the view's texts, in drawing order.
std::vector<Rect> noteViewsTextFrames(ViewHost& host) {
    // Tests pick entries of this list by index, so they depend on how many texts a row draws:
    // timecode and words for an unlabelled block, with a chip's text in front when the block has a
    // numbered speaker. A further text in the row would shift those indices.
    std::vector<Rect> frames;
    for (const auto& frame : host.frames())
        if (frame.kind == "text") frames.push_back(frame.frame);
    return frames;
}

// The first node, depth first, whose label holds the text.
const AccessibilityNode* noteViewsFind(const AccessibilityNode& node, const std::string& part) {
    // The result points into the tree passed in, so the caller must keep that tree in a variable
    // for as long as it uses the node. A temporary tree would leave the pointer dangling.
    if (node.label.find(part) != std::string::npos) return &node;
    for (const auto& child : node.children)
        if (const auto* found = noteViewsFind(child, part)) return found;
    return nullptr;
}

TEST(NoteTranscriptView, TheGutterFollowsTheLongestTimecode) {
    // The first block's start is short in all three rounds, so both rows must take their gutter
    // from the other one. For 600 s the words are expected at 8 + 34 + 8 = 50 pt, in the 0:05 row
    // as well.
    for (const auto& [last, gutter] : std::vector<std::pair<double, double>>{{599, 28}, {600, 34}, {3600, 46}}) {
        NoteTranscriptView view;
        view.blocks = {noteViewsBlock(5, std::nullopt, "First words"), noteViewsBlock(last, std::nullopt, "Last words")};
        ViewHost host(view, {360, 200});
        // Timecode, text, timecode, text; the text after the padding, the gutter and 8 pt.
        const auto texts = noteViewsTextFrames(host);
        ASSERT_EQ(texts.size(), 4u);
        EXPECT_NEAR(texts[1].x, 8 + gutter + 8, 0.5) << last;
        EXPECT_NEAR(texts[3].x, 8 + gutter + 8, 0.5) << last;
        // The second row's timecode begins right at the padding: the gutter's extra width lies
        // after the timecode, not before it.
        EXPECT_NEAR(texts[2].x, 8, 0.5);
        if (last == 3600) {
            const auto tree = host.accessibilityTree();
            EXPECT_TRUE(noteViewsHasLabel(tree, "at 1:00:00")) << "the timecode's label";
            // The picture is for looking at; the test compares nothing with it.
            host.render(2, Color::black()).savePng(testsupport::renderedImagePath("note-transcript-hour-gutter"));
        }
    }
}

// Where the first line of ink between two x positions ends, in points from the top: the
// line letters without descenders stand on, found in the pixels.
double noteViewsFirstInkLineBottom(const Image& image, double fromX, double toX) {
    // The strip is given in points and scanned in pixels. The right edge is held to the image's
    // width, so a text frame reaching past the picture does not lead to reads outside it.
    const int x0 = static_cast<int>(fromX * image.scale()), x1 = std::min(image.width(), static_cast<int>(toX * image.scale()));
    // The threshold is half of the strongest alpha within the strip, not a fixed value, so faint
    // text is measured like strong text: with a peak of 0.6, pixels above 0.3 count as ink. The
    // picture must have a transparent ground, because on an opaque one the ground itself would
    // count.
    double strongest = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = x0; x < x1; ++x) strongest = std::max(strongest, image.pixel(x, y).alpha);
    // The comparison is strict, so a strip without ink, where the peak is 0, has no inked row. The
    // scan then runs to the bottom and the height of the whole image comes back.
    const auto inked = [&](int y) {
        for (int x = x0; x < x1; ++x)
            if (image.pixel(x, y).alpha > strongest / 2) return true;
        return false;
    };
    // The first loop passes the empty rows above the text, the second the rows of its first line.
    // The scan stops at the first empty row after that, so wrapped lines further down play no
    // part.
    int y = 0;
    while (y < image.height() && !inked(y)) ++y;
    while (y < image.height() && inked(y)) ++y;
    // At scale 4, a first line whose last inked row is 79 stops the scan at 80 and gives 20
    // points.
    return y / image.scale();
}

TEST(NoteTranscriptView, ATimecodeStandsOnTheFirstLineOfItsWords) {
    // On one line, and wrapped over several: the smaller timecode on the first line's baseline.
    for (const double width : {400.0, 150.0}) {
        SCOPED_TRACE(width);
        NoteTranscriptView view;
        // These capitals have flat feet and no descenders, so the bottom of their ink is the
        // baseline. 71 s reads 1:11, whose digits have no round bottoms that could dip below the
        // line.
        view.blocks = {noteViewsBlock(71, std::nullopt, "HILL TILL FILL HILL TILL FILL")};
        ViewHost host(view, {width, 200});
        const auto texts = noteViewsTextFrames(host);
        ASSERT_EQ(texts.size(), 2u);
        if (width < 200) {
            // Shows that the narrow width really wraps the words; otherwise the second round would
            // only repeat the first.
            EXPECT_GT(texts[1].height, 2 * texts[0].height) << "the words wrap";
        }
        // Four pixels to a point make one pixel 0.25 pt, so the tolerance of 0.3 allows the two
        // baselines to differ by about a single pixel. No ground colour is passed, as the
        // measurement goes by alpha.
        const Image image = host.render(4);
        EXPECT_NEAR(noteViewsFirstInkLineBottom(image, texts[0].minX(), texts[0].maxX()),
                    noteViewsFirstInkLineBottom(image, texts[1].minX(), texts[1].maxX()), 0.3);
        // With a shared baseline the smaller text has less height above it, so its frame has to
        // start lower. Rows aligned by their tops would fail here.
        EXPECT_GT(texts[0].minY(), texts[1].minY()) << "the smaller timecode comes down to the words' line";
        if (width < 200) host.render(2, Color::black()).savePng(testsupport::renderedImagePath("note-transcript-timecode-baseline"));
    }
}

// A transcript whose speaker edits are written down.
struct NoteEditsProbe {
    // Each callback of the view appends to one of these or counts up, so a test can check what was
    // reported, how often and in which order.
    std::vector<double> seeks;
    int begun = 0;
    std::vector<std::pair<int, std::string>> renamed;
    std::vector<std::pair<int, pipeline::SpeakerEdit::Target>> moved;
    // Three callbacks write to this one list, each with its own first word, so it shows both which
    // of them was called and the order across them.
    std::vector<std::string> answered;

    // The callbacks hold a pointer to this probe, so the probe must outlive the view and its host
    // and must not move. The tests declare it before the host for that reason.
    NoteTranscriptView view(bool editable) {
        NoteTranscriptView made;
        made.blocks = {noteViewsBlock(0, "speaker 2", "First words."), noteViewsBlock(4, "speaker 1", "Second words."),
                       noteViewsBlock(9, "speaker 3", "Third words.")};
        made.seekable = true;
        made.onSeek = [this](double start) { seeks.push_back(start); };
        // The three speakers stand for the three kinds of chip: 1 has a name, 3 has a suggestion
        // but no name, and 2 has neither.
        made.speakers = {{1, "Ada"}};
        made.voiceSuggestions = {{3, {"p-bo", "Bo"}}};
        made.editable = editable;
        made.suggestions = {"Ada", "Cy"};
        made.onBeginEditing = [this] { ++begun; };
        made.onRename = [this](int n, const std::string& name) { renamed.emplace_back(n, name); };
        // The first value is the block's index in the list, counted from 0, not a speaker number.
        made.onReassign = [this](int block, const pipeline::SpeakerEdit::Target& target) { moved.emplace_back(block, target); };
        made.onConfirm = [this](int n) { answered.push_back("confirm " + std::to_string(n)); };
        made.onNotThem = [this](int n) { answered.push_back("not " + std::to_string(n)); };
        made.onAccept = [this](int n, const std::string& person) { answered.push_back("accept " + std::to_string(n) + " " + person); };
        return made;
    }
};

// A click as a mouse makes it: the pointer arrives over the spot first.
void noteViewsClick(ViewHost& host, const Rect& frame) {
    // All three events fall on the same point. Any travel of 3 pt or more between press and
    // release would make this a drag.
    host.pointerMoved({frame.midX(), frame.midY()});
    host.pointerPressed({frame.midX(), frame.midY()});
    host.pointerReleased({frame.midX(), frame.midY()});
}

// The frames of the view's buttons (the editable chips), in drawing order.
std::vector<Rect> noteViewsButtonFrames(ViewHost& host) {
    // Only as good as the moment it is read: frames taken before an editor opens may not fit the
    // view afterwards, so tests fetch them again.
    std::vector<Rect> frames;
    for (const auto& frame : host.frames())
        if (frame.kind == "button") frames.push_back(frame.frame);
    return frames;
}

TEST(NoteTranscriptView, AChipNamesItsSpeakerInsteadOfSeeking) {
    NoteEditsProbe probe;
    ViewHost host(probe.view(true), {360, 400});
    // Row order gives chips[0] to speaker 2, chips[1] to Ada and chips[2] to speaker 3 with its
    // suggestion.
    const auto chips = noteViewsButtonFrames(host);
    ASSERT_EQ(chips.size(), 3u);  // every numbered chip, in row order
    noteViewsClick(host, chips[0]);
    // The chip lies inside a row that seeks on a click, so it has to keep the click from reaching
    // the row.
    EXPECT_TRUE(probe.seeks.empty());
    EXPECT_EQ(probe.begun, 1);
    const auto open = host.accessibilityTree();
    // Speaker 2 has no name yet, so the editor is titled by number, and it offers no way to clear
    // a name.
    EXPECT_TRUE(noteViewsHasLabel(open, "Name Speaker 2"));
    EXPECT_FALSE(noteViewsHasLabel(open, "Clear"));  // nothing to clear yet
    host.render(2, Color::black()).savePng(testsupport::renderedImagePath("note-transcript-naming"));
    // Nothing is clicked between opening the editor and typing, so the name field must take the
    // keyboard as it opens.
    host.keyPressed(KeyPress{Key::other, "Z"});
    host.keyPressed(KeyPress{Key::space, " "});
    host.keyPressed(KeyPress{Key::enter, ""});
    // A rename hands over the text as typed, including the blank at the end. The name of a new
    // speaker, by contrast, arrives trimmed.
    EXPECT_EQ(probe.renamed, (std::vector<std::pair<int, std::string>>{{2, "Z "}}));
    EXPECT_FALSE(noteViewsHasLabel(host.accessibilityTree(), "Name Speaker 2"));

    // A marked chip offers its menu; confirming a suggestion accepts its person.
    const auto marked = noteViewsButtonFrames(host);
    ASSERT_EQ(marked.size(), 3u);
    // A chip with a suggestion answers a click with a menu of three items. The plain chip has an
    // empty menu, which is how the host tells that its click opens the editor.
    auto menu = host.clickMenuAt({marked[2].midX(), marked[2].midY()});
    EXPECT_TRUE(host.clickMenuAt({marked[0].midX(), marked[0].midY()}).empty());  // a plain chip opens the editor
    ASSERT_EQ(menu.size(), 3u);
    EXPECT_EQ(menu[0].title, "Confirm");
    EXPECT_EQ(menu[2].title, "Not them");
    // This voice is only suggested, so Confirm goes to onAccept with the person's id, p-bo, and
    // not to onConfirm. "Not them" passes the speaker number alone.
    menu[0].action();
    menu[2].action();
    EXPECT_EQ(probe.answered, (std::vector<std::string>{"accept 3 p-bo", "not 3"}));

    // Not editable: the chip is only shown, and a click on it seeks.
    NoteEditsProbe still;
    ViewHost shown(still.view(false), {360, 400});
    // Without editing no chip is a button, so the chip has to be found through its text instead.
    EXPECT_TRUE(noteViewsButtonFrames(shown).empty());
    const Rect plain = noteViewsTextFrames(shown).at(0);  // the first chip's text
    noteViewsClick(shown, plain);
    EXPECT_EQ(still.seeks, (std::vector<double>{0}));
    // The row's own menu, which changes its speaker, is gone as well.
    EXPECT_TRUE(shown.contextMenuAt({plain.midX(), plain.midY()}).empty());
}

TEST(NoteTranscriptView, TheKeyboardWalksTheChipsAndStaysInTheOpenNameEditor) {
    NoteEditsProbe probe;
    ViewHost host(probe.view(true), {360, 400});
    host.update();
    // The names are sorted, so the test pins down which stops there are, repeats included, but not
    // the order in which Tab reaches them.
    const auto names = [](const testsupport::KeyboardWalk& walk) {
        std::vector<std::string> all;
        for (const auto& stop : walk.forward) all.push_back(stop.name);
        std::sort(all.begin(), all.end());
        return all;
    };
    const auto closed = testsupport::expectAccessibleWalk(host);
    // Each chip's name carries its whole row: the speaker, the time and the words. The suggested
    // person is read out as "perhaps Bo", so it cannot be mistaken for a name already given.
    EXPECT_EQ(names(closed), (std::vector<std::string>{"Ada, at 0:04, Second words.", "Speaker 2, at 0:00, First words.",
                                                       "Speaker 3, perhaps Bo, at 0:09, Third words."}));

    // Open, the editor floats over the chips: Tab goes round its field, suggestions and Save only.
    const auto chips = noteViewsButtonFrames(host);
    ASSERT_EQ(chips.size(), 3u);
    noteViewsClick(host, chips[0]);
    ASSERT_TRUE(noteViewsHasLabel(host.accessibilityTree(), "Name Speaker 2"));
    const auto open = testsupport::keyboardWalk(host);
    testsupport::expectSoundWalk(open);
    // None of the three chips is among the stops, which shows that Tab cannot leave the open
    // editor. The suggestions "Ada" and "Cy" come from the probe's list.
    EXPECT_EQ(names(open), (std::vector<std::string>{"Ada", "Cy", "Name Speaker 2", "Save"}));
}

TEST(NoteTranscriptView, ARowMovesItsBlockToAnotherOrANewSpeaker) {
    // The arguments are the speakers in order, the block's present speaker, the names, and one
    // action each for picking an existing and a new speaker. The actions do nothing here, since
    // only titles and states are checked.
    const auto items = NoteTranscriptView::changeSpeakerItems({2, 1, 3}, 1, {{1, "Ada"}}, [](int) {}, [] {});
    std::vector<std::string> titles;
    for (const auto& item : items) titles.push_back(item.separator ? "-" : item.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Speaker 2", "Ada", "Speaker 3", "-", "New speaker\u2026"}));
    // The block's present speaker stays in the list but is disabled, as moving the block there
    // would change nothing.
    EXPECT_TRUE(items[0].enabled);
    EXPECT_FALSE(items[1].enabled);

    NoteEditsProbe probe;
    ViewHost host(probe.view(true), {360, 400});
    // Three texts to a row put the second row at indices 3 to 5, and its words at 5.
    const Rect text = noteViewsTextFrames(host).at(5);  // chip, timecode, words: the second row's words
    // One submenu holds the choices.
    const auto change = [&] {
        // The menu is asked for again at each call. EXPECT does not end the test, so at() is used
        // below: on an empty menu it throws instead of reading past the end.
        auto menu = host.contextMenuAt({text.midX(), text.midY()});
        EXPECT_EQ(menu.size(), 1u);
        EXPECT_EQ(menu.at(0).title, "Change speaker\u2026");
        return menu.at(0).submenu;
    };
    auto choices = change();
    ASSERT_EQ(choices.size(), 5u);
    // The choices follow the order of first appearance, 2, 1, 3, so index 2 is speaker 3. The 1
    // expected below is the index of the second block and only looks like a speaker number.
    choices[2].action();  // speaker 3
    ASSERT_EQ(probe.moved.size(), 1u);
    EXPECT_EQ(probe.moved[0].first, 1);
    EXPECT_EQ(probe.moved[0].second, (pipeline::SpeakerEdit::Target{pipeline::SpeakerEdit::Existing{3}}));

    choices[4].action();  // a new speaker: blanks alone move nothing
    // The count of 1 comes from opening this editor; the move to an existing speaker before it did
    // not report the start of an edit.
    EXPECT_EQ(probe.begun, 1);
    ASSERT_TRUE(noteViewsHasLabel(host.accessibilityTree(), "New speaker"));
    host.keyPressed(KeyPress{Key::space, " "});
    host.keyPressed(KeyPress{Key::enter, ""});
    // Still the one move from before: a name of blanks alone is dropped when Enter is pressed.
    EXPECT_EQ(probe.moved.size(), 1u);
    change()[4].action();
    // Types " Bo " one key at a time. The blanks go in as Key::space and the letters as
    // Key::other, each with its text.
    for (const char* typed : {" ", "B", "o", " "}) host.keyPressed(KeyPress{*typed == ' ' ? Key::space : Key::other, typed});
    host.keyPressed(KeyPress{Key::enter, ""});
    ASSERT_EQ(probe.moved.size(), 2u);
    // The blanks at both ends are gone, so " Bo " becomes the new speaker "Bo".
    EXPECT_EQ(probe.moved[1].second, (pipeline::SpeakerEdit::Target{pipeline::SpeakerEdit::New{"Bo"}}));
}

TEST(NoteTranscriptView, MarksTheHeardBlocksAndSeeksOnAClick) {
    std::vector<double> seeks;
    NoteTranscriptView view;
    // Two blocks share the start 4. The heard block is given by its start and not by an index, so
    // both must be marked.
    view.blocks = {noteViewsBlock(0, "speaker 1", "Hello there, this is the first block."),
                   noteViewsBlock(4, "speaker 2", "And the second one, heard now."),
                   noteViewsBlock(4, "speaker 2", "A third with the same start."),
                   noteViewsBlock(std::nullopt, std::nullopt, "Untimed closing words.")};
    view.currentBlockStart = 4;
    view.seekable = true;
    view.onSeek = [&](double start) { seeks.push_back(start); };
    view.speakers = {{1, "Ada"}};
    view.voiceSuggestions = {{2, {"p-bo", "Name"}}};
    ViewHost host(view, {360, 240});
    const Image image = host.render(2, Color::black());
    image.savePng(testsupport::renderedImagePath("note-transcript-heard-block"));

    const auto tree = host.accessibilityTree();
    EXPECT_TRUE(noteViewsHasLabel(tree, "Speaker 2, perhaps Name"));  // drawn as "Name?": a suggestion, not yet a name
    EXPECT_TRUE(noteViewsHasLabel(tree, "Ada"));

    // Rows by the frames of their texts: the two heard ones carry the lilac wash.
    const auto* first = noteViewsFind(tree, "Hello there, this is the first block.");
    const auto* second = noteViewsFind(tree, "And the second one, heard now.");
    const auto* third = noteViewsFind(tree, "A third with the same start.");
    const auto* last = noteViewsFind(tree, "Untimed closing words.");
    // The checks below read the frames of these nodes, so a missing one ends the test here instead
    // of being dereferenced.
    ASSERT_TRUE(first && second && third && last);
    // The wash is mixed over black because the picture is rendered on black; only then do the two
    // colours compare.
    const Color wash = Ink::lilac.opacity(0.10).over(Color::black());
    auto washed = [&](const AccessibilityNode* node) {
        // x = 3 lies within the 8 pt padding on the left, where no text is drawn, so the pixel
        // shows the row's ground alone.
        const Color c = image.at({3, node->frame.midY()}).over(Color::black());
        // The differences of the three channels are added up and must stay below 0.03. The lower
        // bound on blue keeps a plain black pixel from passing as the faint wash.
        return std::abs(c.red - wash.red) + std::abs(c.green - wash.green) + std::abs(c.blue - wash.blue) < 0.03 && c.blue > 0.05;
    };
    EXPECT_FALSE(washed(first));
    EXPECT_TRUE(washed(second));
    EXPECT_TRUE(washed(third));
    EXPECT_FALSE(washed(last));

    // A click seeks; a drag of 3 pt or more selects and does not; an untimed block never seeks.
    const Point inSecond{200, second->frame.midY()};
    host.pointerPressed(inSecond);
    host.pointerReleased(inSecond);
    // The pointer travels 2 pt across and 1 pt down, about 2.24 pt in all, so this still counts as
    // a click and seeks to 0.
    host.pointerPressed({200, first->frame.midY()});
    host.pointerMoved({202, first->frame.midY() + 1});
    host.pointerReleased({202, first->frame.midY() + 1});
    // Exactly 3 pt is already a drag, so the same row seeks no second time.
    host.pointerPressed({200, first->frame.midY()});
    host.pointerMoved({203, first->frame.midY()});
    host.pointerReleased({203, first->frame.midY()});
    host.pointerPressed({200, last->frame.midY()});
    host.pointerReleased({200, last->frame.midY()});
    // Of the four gestures the first gives 4 and the second 0; the drag and the click on the
    // untimed block add nothing.
    EXPECT_EQ(seeks, (std::vector<double>{4, 0}));

    // Not seekable: still marked, but no click plays.
    view.seekable = false;
    // The changed view has to be handed to the host again before the next click is tried.
    host.setRoot(view);
    host.pointerPressed(inSecond);
    host.pointerReleased(inSecond);
    EXPECT_EQ(seeks.size(), 2u);
    const Image still = host.render(2, Color::black());
    const Color c = still.at({3, second->frame.midY()}).over(Color::black());
    // The mark depends on the heard block's start and not on whether the transcript can seek, so
    // the wash remains.
    EXPECT_NEAR(c.blue, wash.blue, 0.03);
}

// A block's words are selectable text: a drag selects and Ctrl-C copies the selection, a
// click still plays from the block, and Tab does not stop in every block.
TEST(NoteTranscriptView, ADragSelectsTheWordsAndAClickOnThemSeeks) {
    const std::string words = "Hello there, this is the first block.";
    std::vector<double> seeks;
    // Shared with the view, so the test can read back what was copied without touching the
    // system's clipboard.
    auto pasteboard = std::make_shared<MemoryPasteboard>();
    NoteTranscriptView view;
    view.blocks = {noteViewsBlock(2, "speaker 1", words), noteViewsBlock(7, "speaker 2", "The second block.")};
    view.seekable = true;
    view.onSeek = [&](double start) { seeks.push_back(start); };
    view.pasteboard = pasteboard;
    ViewHost host(view, {360, 240});
    const Rect text = noteViewsTextFrames(host).at(2);  // chip, timecode, words
    // The drag starts 1 pt inside the first letter and ends halfway along the line, so the
    // selection should begin with the first word and stop well before the last.
    const Point from{text.x + 1, text.midY()}, to{text.x + text.width * 0.5, text.midY()};

    host.pointerMoved(from);
    host.pointerPressed(from);
    host.pointerMoved(to);
    host.pointerReleased(to);
    EXPECT_TRUE(seeks.empty()) << "a drag selects, it does not seek";
    // The key comes after the pointer was released, so the selection has to outlast the drag.
    host.keyPressed(KeyPress{Key::other, "c", false, true, false, EditCommand::copy});
    const auto copied = pasteboard->string();
    ASSERT_TRUE(copied);
    EXPECT_FALSE(copied->empty());
    // Searching backwards from position 0 can match at the very start only, which makes this a
    // test for a prefix.
    EXPECT_EQ(words.rfind(*copied, 0), 0u) << *copied << ": the words from the start of the drag";
    // Strictly shorter than the words: copying the whole block, whatever was selected, would fail
    // here.
    EXPECT_LT(copied->size(), words.size());

    noteViewsClick(host, text);
    // The selection left by the drag does not swallow the click that follows it.
    EXPECT_EQ(seeks, (std::vector<double>{2}));
    EXPECT_FALSE(host.moveFocus(true)) << "no Tab stop in the transcript";
}

// The live screen makes only the rows near what its scroll view shows; an offscreen render
// makes every row, so that a picture of the transcript holds all of it.
TEST(NoteTranscriptView, ALongTranscriptIsBuiltAsItScrollsAndWholeOffscreen) {
    NoteTranscriptView view;
    // The 400 blocks start 5 s apart, the last at 1995 s, and alternate between speakers 1 and 2.
    for (int i = 0; i < 400; ++i) view.blocks.push_back(noteViewsBlock(i * 5.0, "speaker " + std::to_string(1 + i % 2), "Words of block " + std::to_string(i)));
    view.seekable = true;
    // Counts rows by the kind of their frames, which must stay in step with the name of the row's
    // view.
    const auto rowsMade = [](ViewHost& host) {
        int made = 0;
        for (const auto& frame : host.frames())
            if (frame.kind == "NoteTranscriptBlock") ++made;
        return made;
    };
    ViewHost live(ScrollView(view), {360, 300});
    const int shown = rowsMade(live);
    // The limits are wide, because the exact number depends on row heights and on how far beyond
    // the visible part rows are made. Far fewer than 400 is what matters.
    EXPECT_GT(shown, 3);
    EXPECT_LT(shown, 60);
    // The blocks whose rows are made, first and last, by the numbers their words end with.
    const auto madeBlocks = [&] {
        // -1 stands for nothing found yet, so the first block seen sets the lower end whatever its
        // number.
        std::pair<int, int> range{-1, -1};
        const std::string words = "Words of block ";
        for (const auto& label : noteViewsLabels(live.accessibilityTree())) {
            const auto at = label.rfind(words);
            if (at == std::string::npos) continue;
            // The digits are read up to the first character that is not one, so text after the
            // number would do no harm.
            const int block = std::stoi(label.substr(at + words.size()));
            if (range.first < 0 || block < range.first) range.first = block;
            range.second = std::max(range.second, block);
        }
        return range;
    };
    EXPECT_EQ(madeBlocks().first, 0);
    // Far more than the content's height, so the scroll has to stop at its end.
    live.scrolled({100, 100}, 0, 1e6);  // to the end
    EXPECT_LT(rowsMade(live), 60);
    // The lowest block made is beyond 300, so the rows at the top were let go and did not simply
    // pile up as the view scrolled.
    EXPECT_GT(madeBlocks().first, 300) << "the first rows, left behind";
    EXPECT_GT(madeBlocks().second, 350) << "rows far down, made once scrolled to";

    ViewHost offscreen(ScrollView(view), {360, 300});
    // Set before update(), so that the rows are built with it. The size is the same as that of the
    // live host, which leaves the setting as the difference between the two.
    offscreen.environment().set(offscreenRender, true);
    offscreen.update();
    EXPECT_EQ(rowsMade(offscreen), 400);
}

TEST(NoteAudioTransport, DrawsThePlayerAndItsErrors) {
    EXPECT_EQ(NoteAudioTransport::positionValue(0), "0 percent");
    EXPECT_EQ(NoteAudioTransport::positionValue(0.5), "50 percent");
    // Rounded to whole percents: 99.6 becomes 100.
    EXPECT_EQ(NoteAudioTransport::positionValue(0.996), "100 percent");

    // The player is given the queue by reference and the transport holds a plain pointer to the
    // player. This order of declaration destroys them the other way round, so neither outlives
    // what it uses.
    platform::MainQueue queue;
    auto clock = std::make_shared<platform::ManualScheduler>();
    NotePlayer player(harness::posedSoundServer(), queue, clock);
    NoteAudioTransport transport;
    transport.note.id = "n";
    // 3725 s is 1 h, 2 min and 5 s, shown as "1h 2m" with the seconds left off.
    transport.note.durationSec = 3725;
    transport.player = &player;
    transport.waveform = Waveform::decode("0a1k2s3c4m5w6g7q8a9k0u1e2o3y4i5s6c");
    transport.storeRoot = "/nowhere";
    // 1862.5 is exactly half of 3725, which gives the 50 percent expected below. The pose also has
    // the player playing, so the button reads "Pause".
    harness::putPlayerInPose(player, transport.note, {1862.5, 3725, {}}, *clock, queue);
    ViewHost host(transport, {320, 40});
    host.render(2, Color::black()).savePng(testsupport::renderedImagePath("note-transport-half"));
    auto tree = host.accessibilityTree();
    EXPECT_TRUE(tree.find("Pause"));
    const auto* position = tree.find("Playback position");
    ASSERT_TRUE(position);
    EXPECT_EQ(position->value, "50 percent");
    EXPECT_TRUE(noteViewsHasLabel(tree, "1h 2m"));

    // A click toggles the player: the note has no audio, so the error shows under the row.
    player.stop();
    // Kept in a variable of its own, because the button found in it points into this tree.
    const auto buttonTree = host.accessibilityTree();
    const auto* button = buttonTree.find("Play the recording");
    ASSERT_TRUE(button);
    host.pointerPressed({button->frame.midX(), button->frame.midY()});
    host.pointerReleased({button->frame.midX(), button->frame.midY()});
    EXPECT_EQ(player.error(), std::string(NotePlayer::noAudioText));
    // Replacing the tree ends the life of the node that position points to, so position must not
    // be used from here on.
    tree = host.accessibilityTree();
    EXPECT_TRUE(tree.find("Play the recording"));
    EXPECT_TRUE(noteViewsHasLabel(tree, "This note has no audio in the store."));
    // 24 pt taller than the first host, so the picture has room for the error under the row.
    ViewHost tall(transport, {320, 64});
    tall.render(2, Color::black()).savePng(testsupport::renderedImagePath("note-transport-error"));

    // A note with neither waveform nor duration still draws its row, with no length shown.
    transport.waveform.clear();
    transport.note.durationSec.reset();
    ViewHost plain(transport, {320, 40});
    EXPECT_FALSE(noteViewsHasLabel(plain.accessibilityTree(), "1h"));
    plain.render(2, Color::black()).savePng(testsupport::renderedImagePath("note-transport-no-waveform"));
}

}  // namespace
}  // namespace quillbay
