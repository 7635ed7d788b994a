// The Personalize screen's vocabulary editing on a real vocabulary.md in a temporary store:
// the editor's rules, then the screen driven by keys and presses.

#include "quillbay/people/model/vocabulary-editor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "platform/concurrency/scheduler.hpp"
#include "platform/ui/host.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "quillbay/harness/posed-people.hpp"
#include "quillbay/harness/posed-vocabulary.hpp"
#include "quillbay/library/model/library-model.hpp"
#include "quillbay/library/model/people-model.hpp"
#include "quillbay/panel/model/panel-actions.hpp"
#include "quillbay/people/model/vocabulary-file-model.hpp"
#include "quillbay/people/view/vocabulary-view.hpp"
#include "support/rendered-images.hpp"
#include "support/support.hpp"

namespace quillbay {
namespace {

namespace fs = std::filesystem;
using tarnwick::VocabularyRow;
using testsupport::readFile;
using testsupport::writeFile;
using Field = VocabularyEditor::Field;

// Quillbay has two spellings, Tarnwick one and Sonavel none, and the removal tests rely on those
// counts. Other tests compare the whole file with this text to prove that nothing was written.
const std::string veStart = "# Vocabulary\n\n- Quillbay: kwilbay, quill bay\n- Tarnwick: tarn wick\n- Sonavel\n";

// Sets up an editor over a real file with a hand-driven queue and clock, so the end of a flash can
// be tested without waiting for it.
class VocabularyEditing : public ::testing::Test {
protected:
    // Declared before root and file, which are initialised from it in this order.
    testsupport::TemporaryFolder folder;
    fs::path root = folder.path();
    fs::path file = root / "vocabulary.md";
    // The model and the editor are both given this queue, so it is declared before them and
    // outlives them.
    platform::MainQueue queue;
    std::shared_ptr<platform::ManualScheduler> clock = std::make_shared<platform::ManualScheduler>();
    std::shared_ptr<VocabularyFileModel> model;
    std::unique_ptr<VocabularyEditor> editor;

    void SetUp() override {
        writeFile(file, veStart);
        model = std::make_shared<VocabularyFileModel>(root, queue, [](const fs::path&) { return true; });
        // Loads the starting text before the editor is built on the model.
        model->reload();
        editor = std::make_unique<VocabularyEditor>(model, queue, clock);
    }
    // Moves the clock first and then runs the queue, so that work the clock hands to the queue is
    // done before the test looks. The cast turns fractional seconds into the scheduler's own unit.
    void advance(double seconds) {
        clock->advance(std::chrono::duration_cast<platform::Scheduler::Duration>(std::chrono::duration<double>(seconds)));
        queue.runPending();
    }
};

TEST_F(VocabularyEditing, AWordIsAddedOnceAndAnExistingOneOnlyFlashes) {
    // The time stamp is compared as well as the text: a word already there must not cause even an
    // identical rewrite.
    const auto stamp = fs::last_write_time(file);
    // The spaces around it are dropped and the case is ignored, so this finds the stored word, and
    // the highlight carries the stored form "Sonavel".
    editor->setDraft("  sonavel ");
    editor->submitInput();
    EXPECT_EQ(editor->highlighted(), VocabularyRow::word("Sonavel"));
    EXPECT_EQ(editor->draft(), "");
    EXPECT_EQ(readFile(file), veStart);
    EXPECT_EQ(fs::last_write_time(file), stamp);

    // The run of space, tab and space is reduced to a single space before the word is written.
    editor->setDraft("Dudid \t Panel");
    editor->submitInput();
    EXPECT_NE(readFile(file).find("- Dudid Panel"), std::string::npos) << readFile(file);
    EXPECT_EQ(editor->highlighted(), VocabularyRow::word("Dudid Panel"));
    EXPECT_EQ(editor->draft(), "");

    // The flash lasts 1.2 s; a later flash is not cut short by an earlier one's end.
    advance(0.7);
    // Dudid Panel lit at 0 and would end at 1.2; Quillbay is lit at 0.7 and ends at 1.9. The check
    // at 1.3 falls after the first end and before the second, and the one at 2.0 falls after both.
    editor->setDraft("Quillbay");
    editor->submitWord();
    advance(0.6);
    EXPECT_EQ(editor->highlighted(), VocabularyRow::word("Quillbay"));
    advance(0.7);
    EXPECT_EQ(editor->highlighted(), std::nullopt);
}

TEST_F(VocabularyEditing, ProblemsAreShownUnderTheFieldsUntilEitherChanges) {
    struct Case {
        std::string draft;
        std::optional<std::string> problem;
    };
    // Blank input is passed over without a message. Either form of arrow points to the shortcut
    // for replacements. A colon is refused because the file uses it to divide a word from its
    // spellings.
    for (const Case& c : {Case{"   ", std::nullopt}, Case{"kwil -> Quill", "Use \u2318\u21a9 to add a replacement."},
                          Case{"kwil \u2192 Quill", "Use \u2318\u21a9 to add a replacement."}, Case{"a:b", "A word can't contain \u201c:\u201d."}}) {
        editor->setDraft(c.draft);
        editor->submitInput();
        EXPECT_EQ(editor->inlineProblem(), c.problem) << c.draft;
        EXPECT_EQ(readFile(file), veStart) << c.draft;
    }
    // The new draft still has a colon, yet the message goes: any change clears it, and the text is
    // judged again only when submitted.
    editor->setDraft("a:bc");
    EXPECT_EQ(editor->inlineProblem(), std::nullopt);

    // A spelling with a comma keeps the replacement mode and its fields.
    editor->setDraft("a,b");
    // The comma does not stop the replacement mode from opening; the spelling is refused on
    // submitting, because commas separate spellings in the file.
    editor->beginReplace();
    editor->setReplacement("Quillbay");
    editor->submitInput();
    EXPECT_EQ(editor->inlineProblem(), "A spelling can't contain \u201c,\u201d or \u201c:\u201d.");
    EXPECT_TRUE(editor->replacing());
    EXPECT_EQ(editor->replacement(), "Quillbay");
    // Editing the second field clears the message just as editing the first one does.
    editor->setReplacement("Quillbayy");
    EXPECT_EQ(editor->inlineProblem(), std::nullopt);
    EXPECT_EQ(readFile(file), veStart);
}

// Follows one replacement through to the file and drops another, checking after each which fields
// are emptied and where the focus goes.
TEST_F(VocabularyEditing, AReplacementIsBegunSavedAndCancelled) {
    editor->beginReplace();  // nothing typed: nothing to replace
    EXPECT_FALSE(editor->replacing());
    editor->setDraft(" quil  bee ");
    editor->beginReplace();
    EXPECT_TRUE(editor->replacing());
    EXPECT_EQ(editor->focus(), Field::replacement);
    // Puts the focus back by hand to try Return in the first field while the second is still
    // empty: it must move on to that field and save nothing.
    editor->setFocus(Field::input);
    editor->submitInput();  // Return in the input field with no replacement yet
    EXPECT_EQ(editor->focus(), Field::replacement);
    editor->setReplacement("Quillbay");
    editor->submitInput();
    EXPECT_NE(readFile(file).find("quil bee"), std::string::npos) << readFile(file);
    // The new spelling's row is lit, not the row of the word, which was in the file already.
    EXPECT_EQ(editor->highlighted(), VocabularyRow::alias("quil bee", "Quillbay"));
    EXPECT_EQ(editor->draft(), "");
    EXPECT_EQ(editor->replacement(), "");
    EXPECT_FALSE(editor->replacing());
    EXPECT_EQ(editor->focus(), Field::input);

    // Cancelling drops the replacement but keeps the draft, whereas saving empties both.
    editor->setDraft("keep me");
    editor->beginReplace();
    editor->setReplacement("gone");
    editor->cancelReplace();
    EXPECT_FALSE(editor->replacing());
    EXPECT_EQ(editor->replacement(), "");
    EXPECT_EQ(editor->draft(), "keep me");
    EXPECT_EQ(editor->focus(), Field::input);
}

TEST_F(VocabularyEditing, RemovingAWordWithSpellingsAsksFirst) {
    const auto rows = editor->rows();
    // The word is matched without regard to case. The rows for kwilbay and quill bay make up the
    // count of 2.
    EXPECT_EQ(VocabularyEditor::aliasCount(rows, "quillbay"), 2u);
    EXPECT_EQ(VocabularyEditor::confirmationText("Quillbay", 2), "Remove Quillbay and 2 replacements?");
    EXPECT_EQ(VocabularyEditor::confirmationText("Tarnwick", 1), "Remove Tarnwick and 1 replacement?");
    EXPECT_EQ(VocabularyEditor::removeHelp(VocabularyRow::alias("kwilbay", "Quillbay")), "Stop replacing kwilbay with Quillbay");
    EXPECT_EQ(VocabularyEditor::removeHelp(VocabularyRow::word("Sonavel")), "Remove Sonavel");

    editor->remove(VocabularyRow::alias("kwilbay", "Quillbay"));  // a spelling goes at once
    EXPECT_EQ(readFile(file).find("kwilbay"), std::string::npos);
    editor->remove(VocabularyRow::word("Sonavel"));  // so does a word without spellings
    EXPECT_EQ(readFile(file).find("Sonavel"), std::string::npos);

    // Tarnwick has a spelling, so this only records the question. The file must still hold the
    // word until the removal is confirmed.
    editor->remove(VocabularyRow::word("Tarnwick"));
    EXPECT_EQ(editor->confirming(), "Tarnwick");
    EXPECT_NE(readFile(file).find("Tarnwick"), std::string::npos);
    editor->cancelRemoval();
    EXPECT_EQ(editor->confirming(), std::nullopt);
    // Asked a second time because confirmRemoval acts on the open question, and the cancel above
    // cleared it.
    editor->remove(VocabularyRow::word("Tarnwick"));
    editor->confirmRemoval();
    EXPECT_EQ(readFile(file).find("Tarnwick"), std::string::npos);
    // The spelling must go together with its word.
    EXPECT_EQ(readFile(file).find("tarn wick"), std::string::npos);
    EXPECT_EQ(editor->confirming(), std::nullopt);
}

TEST_F(VocabularyEditing, AnUnreadableFileTakesNoEdits) {
    // The bytes ff and fe cannot occur in UTF-8, so the file does not decode and the model reports
    // a problem.
    writeFile(file, "- Quillbay\n- \xff\xfe broken\n");
    model->reload();
    ASSERT_TRUE(model->problem());
    editor->setDraft("kwil");
    editor->beginReplace();
    EXPECT_FALSE(editor->replacing());
    // Quillbay has no spellings here, so in a readable file it would be removed at once without a
    // question. The comparison of the file below is what proves that the edit was refused.
    editor->remove(VocabularyRow::word("Quillbay"));
    EXPECT_EQ(editor->confirming(), std::nullopt);
    EXPECT_EQ(readFile(file), "- Quillbay\n- \xff\xfe broken\n");
}

// ---- the screen ------------------------------------------------------------------------

void veLabels(const platform::ui::AccessibilityNode& node, std::vector<std::string>& into) {
    // Parents come before their children, and nodes without a label are left out.
    if (!node.label.empty()) into.push_back(node.label);
    for (const auto& child : node.children) veLabels(child, into);
}

// Matches the whole label, and the result points into the tree passed in, which the caller has to
// keep alive.
const platform::ui::AccessibilityNode* veFind(const platform::ui::AccessibilityNode& node, const std::string& label) {
    if (node.label == label) return &node;
    for (const auto& child : node.children)
        if (const auto* found = veFind(child, label)) return found;
    return nullptr;
}

// Adds a library with posed people and a host showing the whole screen to the editor's set-up, all
// on the same queue, clock and file.
class VocabularyScreen : public VocabularyEditing {
protected:
    std::unique_ptr<Library> library;
    std::shared_ptr<VocabularyEditor> shared;
    // The person whose page is asked for. The view's callback writes to it, so a test can see the
    // request being cleared.
    std::optional<std::string> pending;
    int typing = 0;
    bool showing = true;
    // Declared last so that it is destroyed first, while the library and the editor its view uses
    // still exist.
    std::unique_ptr<platform::ui::ViewHost> host;

    void SetUp() override {
        // An override replaces the base set-up, so it has to be called; the editor used below is
        // made there.
        VocabularyEditing::SetUp();
        LibraryEffects effects;
        effects.mainQueue = &queue;
        effects.scheduler = clock;
        // Reading the status is replaced by a fixed error, so these tests depend on no outside
        // result.
        effects.readStatus = [](const fs::path&) -> LibraryEffects::StatusResult { return QuillCLI::CLIError("no status in this test"); };
        harness::PeoplePose people;
        people.enabled = true;
        people.summaries = {tarnwick::PersonSummary{{"p1", "Robin", "", {}}, {"n1"}, {}}};
        // The pose is captured by copy because the library keeps this function beyond the end of
        // SetUp.
        effects.makePeople = [people] { return harness::peopleInPose(people); };
        library = std::make_unique<Library>(QuillStore{root, true}, std::move(effects));
        // The view takes a shared pointer while the fixture's unique pointer owns the editor, so
        // the deleter does nothing. The base class's members outlive those of this class, so the
        // editor is still there when the host goes.
        shared = std::shared_ptr<VocabularyEditor>(editor.get(), [](VocabularyEditor*) {});
        host = std::make_unique<platform::ui::ViewHost>(view(), platform::ui::Size{420, 640});
        host->update();
    }
    // The flag is shared by the whole process. Without this, a test that ended in the middle of a
    // replacement would leave Escape taken for the next one.
    void TearDown() override { PanelEscape::shared().setOwnedByField(false); }
    platform::ui::View view() {
        // Reads showing and pending anew on each call, so a test changes them and then calls
        // redraw.
        return VocabularyView{[this] { ++typing; }, showing, library.get(), pending, [this](std::optional<std::string> id) { pending = std::move(id); },
                              {}, shared};
    }
    void redraw() {
        host->setRoot(view());
        host->update();
    }
    bool shows(const std::string& part) {
        std::vector<std::string> labels;
        veLabels(host->accessibilityTree(), labels);
        for (const auto& label : labels)
            if (label.find(part) != std::string::npos) return true;
        return false;
    }
    // The action's name can be given because a row offers more than a plain press: Tarnwick's row,
    // for one, has an action called "Remove".
    bool press(const std::string& label, const std::string& action = "press") {
        const auto tree = host->accessibilityTree();
        const auto* node = veFind(tree, label);
        return node && host->performAccessibilityAction(node->id, action);
    }
    // Goes through the pointer at the centre of the node's frame, which moves the focus as a
    // user's click would. A failed ASSERT here ends only this helper, not the test that called it.
    void click(const std::string& label) {
        const auto tree = host->accessibilityTree();
        const auto* node = veFind(tree, label);
        ASSERT_NE(node, nullptr) << label;
        host->pointerPressed({node->frame.midX(), node->frame.midY()});
        host->pointerReleased({node->frame.midX(), node->frame.midY()});
    }
    // Sends one key for each byte, so the text has to be plain ASCII. A space has a key of its
    // own.
    void type(const std::string& text) {
        for (char c : text) host->keyPressed(platform::ui::KeyPress{c == ' ' ? platform::ui::Key::space : platform::ui::Key::other, std::string(1, c)});
        redraw();
    }
};

TEST_F(VocabularyScreen, AddReplaceWithCtrlReturnAndRemoveWithAQuestion) {
    EXPECT_TRUE(shows("Personalize"));
    EXPECT_TRUE(shows("kwilbay, replaced with Quillbay"));
    EXPECT_TRUE(shows("Robin"));  // the people section below

    click("New word or replacement");
    EXPECT_GE(typing, 1);
    type("Dudid");
    host->keyPressed(platform::ui::KeyPress{platform::ui::Key::enter, ""});
    redraw();
    EXPECT_NE(readFile(file).find("- Dudid"), std::string::npos);

    type("kwil bee");
    EXPECT_FALSE(shows("Replace with"));
    // Enter with the middle flag set is the Ctrl+Return of the test's name: it opens the
    // replacement field and does not add "kwil bee" as a word.
    host->keyPressed(platform::ui::KeyPress{platform::ui::Key::enter, "", false, true, false});
    redraw();
    ASSERT_TRUE(shows("Replace with"));
    // The focus has moved with it, so the text typed next lands in the replacement field without
    // another click.
    EXPECT_EQ(editor->focus(), Field::replacement);
    EXPECT_TRUE(PanelEscape::shared().ownedByField()) << "Escape cancels the replacement, not the panel";
    type("Quillbay");
    host->keyPressed(platform::ui::KeyPress{platform::ui::Key::enter, ""});
    redraw();
    EXPECT_NE(readFile(file).find("kwil bee"), std::string::npos) << readFile(file);
    EXPECT_FALSE(shows("Replace with"));
    EXPECT_FALSE(PanelEscape::shared().ownedByField());

    // A word with spellings asks first.
    ASSERT_TRUE(press("Tarnwick", "Remove"));
    redraw();
    EXPECT_TRUE(shows("Remove Tarnwick and 1 replacement?"));
    // This is the button inside the question, found by its exact label; the "Remove" used before
    // it was an action on the row.
    ASSERT_TRUE(press("Remove"));
    redraw();
    EXPECT_EQ(readFile(file).find("Tarnwick"), std::string::npos);
    // Matching by part, this covers the word's row, its spelling's row and the question in one
    // check.
    EXPECT_FALSE(shows("Tarnwick"));
}

TEST_F(VocabularyScreen, HidingCancelsAReplacementAndAQuestionButKeepsTheDraft) {
    // Opens a replacement, a removal question and a people question at once, so that hiding has
    // all three to close.
    editor->setDraft("kwil");
    editor->beginReplace();
    editor->remove(VocabularyRow::word("Tarnwick"));
    library->people().setQuestion(PeopleModel::Question::deleteAll());
    showing = false;
    redraw();
    EXPECT_FALSE(editor->replacing());
    EXPECT_EQ(editor->confirming(), std::nullopt);
    EXPECT_EQ(library->people().question(), std::nullopt);
    EXPECT_EQ(editor->draft(), "kwil");
}

TEST_F(VocabularyScreen, AScreenThatGoesWhileReplacingGivesEscapeBack) {
    editor->setDraft("kwil");
    editor->beginReplace();
    redraw();
    ASSERT_TRUE(PanelEscape::shared().ownedByField());
    // A plain fill takes the place of the whole screen while the editor is still replacing, so the
    // flag must be released by the view's going away and not by the replacement ending.
    host->setRoot(platform::ui::ColorFill(platform::ui::Color::black()));
    host->update();
    EXPECT_FALSE(PanelEscape::shared().ownedByField()) << "Escape closes the panel again";
}

// A row lit after an edit fades in over 0.3 s; one under the pointer lights within 0.12 s.
TEST_F(VocabularyScreen, ALitRowFadesInSlowerThanAHoveredOne) {
    using platform::ui::Color;
    // Animations on the host below move on only when this clock is advanced, so a fade can be
    // stopped halfway.
    platform::ui::ManualFrameClock frames;
    platform::ui::ViewHost timed(view(), {420, 640}, &frames);
    timed.update();
    const auto frameOf = [&](const std::string& label) {
        const auto tree = timed.accessibilityTree();
        const auto* node = veFind(tree, label);
        // A missing row gives an empty rectangle, which the height checks below catch before any
        // pixel is read.
        return node ? node->frame : platform::ui::Rect{};
    };
    // Samples just inside the row's left edge at half its height, to read the row's background and
    // not its text.
    const auto plateAt = [&](const platform::ui::Rect& row) {
        return timed.render(2, Color::black()).at({row.x + 2, row.midY()}).over(Color::black());
    };
    // Adds up the differences of the three channels; the small allowance absorbs rounding when
    // colours are drawn.
    const auto near = [](Color a, Color b) {
        return std::abs(a.red - b.red) + std::abs(a.green - b.green) + std::abs(a.blue - b.blue) < 0.01;
    };
    const Color lit = Ink::controlHover.over(Color::black()), hovered = Ink::card.over(Color::black());
    const auto sonavel = frameOf("Sonavel");
    const auto tarnwick = frameOf("Tarnwick");
    ASSERT_GT(sonavel.height, 0);
    ASSERT_GT(tarnwick.height, 0);
    EXPECT_TRUE(near(plateAt(sonavel), Color::black()));

    editor->flash(VocabularyRow::word("Sonavel"));
    timed.pointerMoved({tarnwick.midX(), tarnwick.midY()});
    timed.update();
    // Both effects began together. At 0.15 s the hover's 0.12 s are over, while the flash is about
    // halfway through its 0.3 s. The further 0.2 s below bring the total to 0.35 s, past the end
    // of the fade.
    frames.advance(0.15);
    timed.update();
    const Color half = plateAt(sonavel);
    EXPECT_FALSE(near(half, lit)) << "still fading in";
    EXPECT_FALSE(near(half, Color::black()));
    EXPECT_TRUE(near(plateAt(tarnwick), hovered)) << "the hovered row is lit already";
    frames.advance(0.2);
    timed.update();
    EXPECT_TRUE(near(plateAt(sonavel), lit));
}

TEST_F(VocabularyScreen, APersonAskedForOpensTheirPageAndTheRequestIsCleared) {
    pending = "p1";
    redraw();
    redraw();
    EXPECT_EQ(library->people().openPersonID(), "p1");
    // The test never resets pending itself; it is the view's callback that clears it once the page
    // is open.
    EXPECT_EQ(pending, std::nullopt);
    redraw();
    EXPECT_TRUE(shows("Back to People"));
    // The person's page takes the place of the vocabulary part and does not appear beside it.
    EXPECT_FALSE(shows("New word or replacement"));
}

TEST_F(VocabularyScreen, AnEditElsewhereShowsWithoutAnyAction) {
    writeFile(file, "# Vocabulary\n\n- Brandnew\n");
    // The test does not call reload, so the model has to notice the new file by itself. The queue
    // is run until it does, with 5 as the limit.
    ASSERT_TRUE(queue.runUntil([&] { return model->markdown().find("Brandnew") != std::string::npos; }, 5));
    redraw();
    EXPECT_TRUE(shows("Brandnew"));
    EXPECT_FALSE(shows("Sonavel"));
}

TEST_F(VocabularyScreen, APosedEditorIsDrawnInPlaceOfTheFileAndTouchesNothing) {
    // The pose differs from the real file: Tarnwick has two spellings here and one there. The
    // question's "2 replacements" therefore shows that the posed text is the one drawn.
    harness::VocabularyPose pose;
    pose.markdown = "- Quillbay: kwilbay\n- Sonavel\n- Tarnwick: tarn wick, tarnwik\n";
    pose.draft = "quil, bee";
    pose.replacement = "Quillbay";
    pose.inlineProblem = "A spelling can't contain \u201c,\u201d or \u201c:\u201d.";
    pose.confirming = "Tarnwick";
    pose.hovered = VocabularyRow::word("Sonavel");
    // The lambda holds the posed editor, so the picture and the host below draw the same one. The
    // view's callbacks do nothing here.
    const auto posedView = [&, posedEditor = harness::vocabularyEditorInPose(pose)] {
        return platform::ui::View(VocabularyView{[] {}, true, library.get(), std::nullopt, [](std::optional<std::string>) {}, {}, posedEditor});
    };
    platform::ui::EnvironmentValues environment;
    environment.set(offscreenRender, true);
    const auto image = platform::ui::renderView(posedView().padding(16), {440, 760}, 2, environment, platform::ui::Color::black());
    image.savePng(testsupport::renderedImagePath("personalize-view"));
    platform::ui::ViewHost posed(posedView(), {440, 760});
    posed.environment() = environment;
    host.reset();
    EXPECT_TRUE([&] {
        std::vector<std::string> labels;
        veLabels(posed.accessibilityTree(), labels);
        // Compares the whole label, so the count and the plural have to be exact.
        return std::find(labels.begin(), labels.end(), "Remove Tarnwick and 2 replacements?") != labels.end();
    }());
    EXPECT_EQ(readFile(file), veStart);
    EXPECT_EQ(editor->draft(), "") << "the pose is not the editor's";
}

TEST(VocabularyViewPath, TheHomeFolderIsWrittenAsATilde) {
    EXPECT_EQ(VocabularyView::displayPath("/home/ann/quill/vocabulary.md", "/home/ann"), "~/quill/vocabulary.md");
    // "/home/anna" begins with the letters of "/home/ann" but is another folder, so the home path
    // has to match up to a separator before it is shortened.
    EXPECT_EQ(VocabularyView::displayPath("/home/anna/quill/vocabulary.md", "/home/ann"), "/home/anna/quill/vocabulary.md");
    EXPECT_EQ(VocabularyView::displayPath("/srv/quill/vocabulary.md", ""), "/srv/quill/vocabulary.md");
}

}  // namespace
}  // namespace quillbay
