// The people section and a person's page, drawn over posed people models and driven the
// way a user does: through what the accessibility tree shows and presses.

#include <gtest/gtest.h>

#include "platform/ui/host.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "quillbay/harness/posed-people.hpp"
#include "quillbay/people/view/people-view.hpp"
#include "quillbay/people/view/person-page.hpp"
#include "support/gate.hpp"
#include "support/rendered-images.hpp"
#include "transcription/model-inventory.hpp"

namespace quillbay {
namespace {

using namespace platform::ui;
using Question = PeopleModel::Question;

// The first list fills `named` and the second `recognised`; the view counts their entries, so
// {"n1"} with {"n2", "n3"} reads as "named in 1 note · recognised in 2" and two empty lists as "in
// no notes yet".
tarnwick::PersonSummary pvPerson(const std::string& id, const std::string& name, std::vector<std::string> named,
                                 std::vector<std::string> recognised = {}) {
    tarnwick::PersonSummary summary;
    summary.person.id = id;
    summary.person.name = name;
    summary.named = std::move(named);
    summary.recognised = std::move(recognised);
    return summary;
}

// The lead is also the only member, while the list of notes is set on its own, so a voice can
// count as heard in two notes with a single member. The seconds become rounded minutes in the
// view: 150 shows as "3 min", 90 as "2 min" and 30 as "under a minute".
tarnwick::UnknownVoice pvVoice(const std::string& note, std::int64_t speaker, std::vector<std::string> notes, double seconds) {
    tarnwick::UnknownVoice voice;
    voice.lead = {note, speaker};
    voice.members = {voice.lead};
    voice.notes = std::move(notes);
    voice.seconds = seconds;
    return voice;
}

// Collects labels parent first and skips empty ones. It appends to the vector it is given, so the
// caller starts with an empty one.
void pvLabels(const AccessibilityNode& node, std::vector<std::string>& into) {
    if (!node.label.empty()) into.push_back(node.label);
    for (const auto& child : node.children) pvLabels(child, into);
}

// Takes a new tree from the host on each call, so it answers for the screen as it is now. The
// match is by part and by exact case: "Show all" is found inside "Show all (2)", which lets a
// check for absence cover the toggle whatever its count.
bool pvShows(ViewHost& host, const std::string& part) {
    std::vector<std::string> labels;
    pvLabels(host.accessibilityTree(), labels);
    for (const auto& label : labels)
        if (label.find(part) != std::string::npos) return true;
    return false;
}

// Needs the whole label, unlike pvShows, and returns the first match depth first. The pointer
// leads into the tree passed in, so the caller must hold that tree in a variable for as long as it
// uses the node.
const AccessibilityNode* pvFind(const AccessibilityNode& node, const std::string& label) {
    if (node.label == label) return &node;
    for (const auto& child : node.children)
        if (const auto* found = pvFind(child, label)) return found;
    return nullptr;
}

// Every node labelled so, depth first.
std::vector<const AccessibilityNode*> pvAll(const AccessibilityNode& node, const std::string& label) {
    // These pointers also lead into the caller's tree. A matching node comes before matches
    // beneath it, and siblings keep their order, so the result follows the tree from top to
    // bottom.
    std::vector<const AccessibilityNode*> found;
    if (node.label == label) found.push_back(&node);
    for (const auto& child : node.children)
        for (const auto* inner : pvAll(child, label)) found.push_back(inner);
    return found;
}

// Presses the element labelled so; false when there is none or it takes no press.
bool pvPress(ViewHost& host, const std::string& label) {
    // Kept in a local because the node found below points into it. Only the node's id goes back to
    // the host.
    const auto tree = host.accessibilityTree();
    const auto* node = pvFind(tree, label);
    return node && host.performAccessibilityAction(node->id, "press");
}

// The view in the host holds raw pointers to both models, so the host is declared last: it is
// built after them and destroyed before them. The typing callback captures this, so a screen has
// to stay where it was constructed.
struct PeopleScreen {
    std::unique_ptr<PeopleModel> model;
    // Made without any provisioning; a test that needs a model state puts it in with setStates.
    std::shared_ptr<transcription::ModelInventory> models = std::make_shared<transcription::ModelInventory>(nullptr);
    int typing = 0;
    ViewHost host;
    explicit PeopleScreen(const harness::PeoplePose& posed)
        : model(harness::peopleInPose(posed)), host(PeopleView{model.get(), models.get(), [this] { ++typing; }}, {400, 700}) {}
};

// Each row of the table poses a model and lists the texts that must and must not be found on a
// screen built from it.
TEST(PeopleView, WhatEachStateOfTheModelShows) {
    const std::vector<tarnwick::PersonSummary> people{pvPerson("p1", "Robin", {"n1"}, {"n2", "n3"}), pvPerson("p2", "Kit", {})};
    const std::vector<tarnwick::UnknownVoice> voices{pvVoice("n1", 2, {"n1", "n2"}, 150), pvVoice("n4", 1, {"n4"}, 30)};
    struct Case {
        std::string name;
        harness::PeoplePose posed;
        std::vector<std::string> shown, hidden;
    };
    // Starts from a default pose with just the switch set, so each case adds only the fields it is
    // about.
    auto posed = [&](bool enabled) {
        harness::PeoplePose p;
        p.enabled = enabled;
        return p;
    };
    std::vector<Case> cases;
    {
        // The pose holds people and unknown voices on purpose. With empty lists the absence of
        // "Robin" and "Who is this?" would prove nothing about the switch being off.
        Case off{"off", posed(false), {"People", "Recognise speakers by voice", "Delete all voice data"},
                 {"Robin", "Who is this?", "Scan my library", "Turn on"}};
        off.posed.summaries = people;
        off.posed.unknownVoices = voices;
        cases.push_back(off);
    }
    {
        // Turning on is a question posed while recognition is still off, so the switch stays false
        // here and the question alone brings up the two buttons.
        Case asking{"asking to turn on", posed(false), {"Turn on", "Cancel", "Nothing is sent anywhere."}, {}};
        asking.posed.question = Question::enable();
        cases.push_back(asking);
    }
    // No pending scan count is posed, so the scan button appears without any "to scan" text beside
    // it.
    cases.push_back({"on, nobody", posed(true), {"Name a speaker in any note and they'll appear here.", "Scan my library"}, {"to scan"}});
    {
        // Covers both forms of a person's line, one with counts and one without notes, and the
        // singular "1 recording" for a pending count of one.
        Case listed{"on, people", posed(true), {"Robin", "named in 1 note \u00B7 recognised in 2", "in no notes yet", "1 recording to scan"},
                    {"Name a speaker in any note"}};
        listed.posed.summaries = people;
        listed.posed.pendingScanCount = 1;
        cases.push_back(listed);
    }
    {
        // Three of ten are done and "n1" is in progress; the label counts the one in progress, so
        // 3 reads as "Scanning 4 of 10". Stop takes the place of the scan button.
        Case scanning{"scanning", posed(true), {"Scanning 4 of 10", "Stop"}, {"Scan my library"}};
        scanning.posed.scan = pipeline::VoiceScanProgress{3, 10, "n1"};
        cases.push_back(scanning);
    }
    {
        // All ten are done and no note is in progress. The label must stay at 10 of 10 and not run
        // on to 11.
        Case last{"last of the scan", posed(true), {"Scanning 10 of 10"}, {}};
        last.posed.scan = pipeline::VoiceScanProgress{10, 10, std::nullopt};
        cases.push_back(last);
    }
    {
        // The question takes the place of the button that asks it, so "Delete all voice data" has
        // to be gone while "Delete" is offered. The scan button is away as well until the question
        // is answered.
        Case deleting{"delete all asked", posed(true), {"Delete every voice fingerprint and person? Names stay in your notes.", "Delete"},
                      {"Scan my library", "Delete all voice data"}};
        deleting.posed.question = Question::deleteAll();
        cases.push_back(deleting);
    }
    {
        // Of the two voices, only the one heard in two notes is listed at first. The toggle still
        // counts both, hence "Show all (2)".
        Case who{"unknown voices", posed(true), {"Who is this?", "Heard in 2 notes \u00B7 3 min", "Show all (2)"}, {"Heard in 1 note"}};
        who.posed.unknownVoices = voices;
        cases.push_back(who);
    }
    {
        // With all shown, the voice heard in a single note joins the list and the toggle turns
        // into "Show fewer". Its 30 seconds read as "under a minute".
        Case all{"unknown voices all shown", posed(true), {"Heard in 1 note \u00B7 under a minute", "Show fewer"}, {"Show all"}};
        all.posed.unknownVoices = voices;
        all.posed.showsAllUnknownVoices = true;
        cases.push_back(all);
    }
    {
        // The single voice posed was heard in two notes, so nothing is held back and a toggle in
        // either form would have nothing to do.
        Case everyNoteTwice{"every voice in two notes", posed(true), {"Who is this?"}, {"Show all", "Show fewer"}};
        everyNoteTwice.posed.unknownVoices = {voices[0]};
        cases.push_back(everyNoteTwice);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new model and host for every case, so no question, scan or toggle carries over from
        // the one before.
        PeopleScreen screen(c.posed);
        for (const auto& text : c.shown) EXPECT_TRUE(pvShows(screen.host, text)) << text;
        for (const auto& text : c.hidden) EXPECT_FALSE(pvShows(screen.host, text)) << text;
    }
}

// The caption over the unknown voices says what the list holds: "more than one note" only
// while every voice listed was heard in two notes or more.
TEST(PeopleView, TheCaptionOverTheVoicesIsTrueOfTheVoicesListed) {
    // One voice on each side of the two-note line; the cases below combine them.
    const auto twice = pvVoice("n1", 2, {"n1", "n2"}, 150);
    const auto once = pvVoice("n4", 1, {"n4"}, 30);
    const std::string moreThanOne = "Voices heard in more than one note";
    const std::string anyNote = "Voices that nobody has named yet.";
    struct Case {
        const char* name;
        std::vector<tarnwick::UnknownVoice> voices;
        bool showsAll;
        std::string caption, notCaption, listed;
    };
    // The two mixed cases hold the same voices and differ only in showsAll. While the fewer are
    // shown, the single-note voice is left out and "more than one note" is true; once it is
    // listed, the caption has to change.
    const Case cases[] = {
        {"every voice heard twice", {twice}, false, moreThanOne, anyNote, "Heard in 2 notes"},
        {"every voice heard once", {once}, false, anyNote, moreThanOne, "Heard in 1 note"},
        {"a mix, the fewer", {twice, once}, false, moreThanOne, anyNote, "Heard in 2 notes"},
        {"a mix, all shown", {twice, once}, true, anyNote, moreThanOne, "Heard in 1 note"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        harness::PeoplePose posed;
        posed.enabled = true;
        posed.unknownVoices = c.voices;
        posed.showsAllUnknownVoices = c.showsAll;
        PeopleScreen screen(posed);
        // Checks first that the expected voice is really listed, so the caption is judged against
        // a list that is there.
        EXPECT_TRUE(pvShows(screen.host, c.listed));
        EXPECT_TRUE(pvShows(screen.host, c.caption));
        EXPECT_FALSE(pvShows(screen.host, c.notCaption));
    }
}

// One screen taken through a chain of presses in which each step builds on the last. The switch
// has to be turned on early, since the people and voices checked further down are not shown while
// recognition is off.
TEST(PeopleView, TheControlsAskTheModel) {
    harness::PeoplePose posed;
    posed.summaries = {pvPerson("p1", "Robin", {"n1"})};
    posed.unknownVoices = {pvVoice("n4", 1, {"n4"}, 30), pvVoice("n5", 1, {"n5"}, 90)};
    PeopleScreen screen(posed);

    // The switch asks first and stays off; Cancel leaves it off.
    ASSERT_TRUE(pvPress(screen.host, "Recognise speakers by voice"));
    EXPECT_EQ(screen.model->question(), Question::enable());
    EXPECT_FALSE(screen.model->enabled());
    ASSERT_TRUE(pvPress(screen.host, "Cancel"));
    EXPECT_EQ(screen.model->question(), std::nullopt);
    // Cancel dropped the question, so the switch must be pressed again before "Turn on" exists to
    // be pressed.
    ASSERT_TRUE(pvPress(screen.host, "Recognise speakers by voice"));
    ASSERT_TRUE(pvPress(screen.host, "Turn on"));
    EXPECT_TRUE(screen.model->enabled());
    EXPECT_EQ(screen.model->question(), std::nullopt);

    // Pressing this only asks. Cancel has to leave the data alone, because the steps after it
    // still need Robin and the voices.
    ASSERT_TRUE(pvPress(screen.host, "Delete all voice data"));
    EXPECT_EQ(screen.model->question(), Question::deleteAll());
    ASSERT_TRUE(pvPress(screen.host, "Cancel"));
    EXPECT_EQ(screen.model->question(), std::nullopt);

    ASSERT_TRUE(pvShows(screen.host, "Robin"));
    // Held for the rest of the test because row points into it.
    const auto tree = screen.host.accessibilityTree();
    const AccessibilityNode* row = nullptr;
    // The row is picked by part of its label together with its hint, as the name alone could match
    // another node. The first match is kept. A std::function is used because the lambda calls
    // itself by name.
    std::function<void(const AccessibilityNode&)> walk = [&](const AccessibilityNode& node) {
        if (!row && node.label.find("Robin") != std::string::npos && node.hint == "Shows their notes") row = &node;
        for (const auto& child : node.children) walk(child);
    };
    walk(tree);
    ASSERT_NE(row, nullptr);
    ASSERT_TRUE(screen.host.performAccessibilityAction(row->id, "press"));
    EXPECT_EQ(screen.model->openPersonID(), "p1");

    // Every voice heard in one note only: nothing is put first, so all are listed and no
    // toggle is offered that would change nothing.
    EXPECT_TRUE(pvShows(screen.host, "Heard in 1 note \u00B7 2 min"));
    EXPECT_TRUE(pvShows(screen.host, "Heard in 1 note \u00B7 under a minute"));
    EXPECT_FALSE(pvShows(screen.host, "Show all"));
    EXPECT_FALSE(pvShows(screen.host, "Show fewer"));

    // Some heard twice: the toggle brings the others in and takes them out.
    posed.unknownVoices.insert(posed.unknownVoices.begin(), pvVoice("n1", 2, {"n1", "n2"}, 150));
    // The second screen is built from the pose and not from the first screen's model, so the
    // switch that was pressed on there has to be set here by hand.
    posed.enabled = true;
    PeopleScreen mixed(posed);
    // Three voices are now posed and one of them was heard in two notes: only that one is listed,
    // while the toggle counts all three.
    EXPECT_FALSE(pvShows(mixed.host, "Heard in 1 note"));
    ASSERT_TRUE(pvPress(mixed.host, "Show all (3)"));
    EXPECT_TRUE(pvShows(mixed.host, "Heard in 1 note \u00B7 2 min"));
    ASSERT_TRUE(pvPress(mixed.host, "Show fewer"));
    EXPECT_FALSE(pvShows(mixed.host, "Heard in 1 note"));
}

// The speaker model's row inside the switch card, and a Retry that leaves the download to
// a thread of its own: the press returns while the download waits at a gate.
class GatedProvisioning : public transcription::ModelProvisioning {
public:
    // Public so that the test can wait for the download to arrive and decide when it may go on.
    testsupport::Gate gate;
    bool isDownloaded(transcription::ModelFeature) const override { return false; }
    void download(transcription::ModelFeature, const Progress& progress) const override {
        // Reported before the gate, so once a download has arrived there its progress of 0.25 is
        // already out. The test's exact comparison depends on this order.
        progress(0.25);
        // The method is const in the interface while the gate is a plain member. The cast is valid
        // because the test creates the object non-const.
        const_cast<testsupport::Gate&>(gate).pass();
    }
};

// The first half checks which states show the row; the second presses Retry on a failed model and
// follows the download through the gate.
TEST(PeopleView, TheSpeakerModelRowShowsWhileItDownloadsOrFailedAndRetryDoesNotWait) {
    using transcription::ModelFeature;
    using transcription::ModelState;
    harness::PeoplePose posed;
    posed.enabled = true;
    struct Case {
        const char* name;
        ModelState state;
        bool rowShown;
    };
    // Waiting and downloaded are the quiet states. Only a download under way or a failure brings
    // up the row.
    for (const Case& c : {Case{"awaiting", ModelState::awaiting(), false}, Case{"downloaded", ModelState::downloaded(), false},
                          Case{"downloading", ModelState::downloading(0.4), true}, Case{"failed", ModelState::failed("offline"), true}}) {
        SCOPED_TRACE(c.name);
        PeopleScreen screen(posed);
        // The state is set after the host was built, so the host is updated before its labels are
        // read.
        screen.models->setStates({{ModelFeature::speakerRecognition, c.state}});
        screen.host.update();
        EXPECT_EQ(pvShows(screen.host, "Names people by voice"), c.rowShown);
    }
    // A default pose has recognition off, and then even a failed model shows no row.
    harness::PeoplePose off;
    PeopleScreen hidden(off);
    hidden.models->setStates({{ModelFeature::speakerRecognition, ModelState::failed("offline")}});
    EXPECT_FALSE(pvShows(hidden.host, "Names people by voice")) << "only while recognition is on";

    auto provisioning = std::make_shared<GatedProvisioning>();
    const auto model = harness::peopleInPose(posed);
    auto models = std::make_shared<transcription::ModelInventory>(provisioning);
    models->setStates({{ModelFeature::speakerRecognition, ModelState::failed("offline")}});
    ViewHost host(PeopleView{model.get(), models.get(), {}}, {400, 700});
    // A failed ASSERT returns from the test early. Declared last, this guard is destroyed before
    // the host and the models, which lets a waiting download go first.
    const testsupport::OpenOnExit letGo{provisioning->gate};
    ASSERT_TRUE(pvPress(host, "Retry"));
    // Only the kind is compared here, since the download's thread may or may not have reported
    // 0.25 yet.
    EXPECT_EQ(models->state(ModelFeature::speakerRecognition).kind, ModelState::Kind::downloading);
    ASSERT_TRUE(provisioning->gate.awaitArrival());
    // After the arrival the fraction is certain, so the whole state can be compared.
    EXPECT_EQ(models->state(ModelFeature::speakerRecognition), ModelState::downloading(0.25));
    provisioning->gate.open();
    // Waits until the download has left the gate, so the test does not tear its objects down
    // around a thread still inside.
    ASSERT_TRUE(provisioning->gate.awaitEmpty());
}

// Draws one crowded pose to an image, then puts the same view in a host to check what that drawing
// reads out.
TEST(PeopleView, RendersItsPosedStatesOffscreen) {
    harness::PeoplePose posed;
    posed.enabled = true;
    posed.summaries = {pvPerson("p1", "Robin", {"n1"}, {"n2", "n3"}), pvPerson("p2", "Kit", {})};
    posed.unknownVoices = {pvVoice("n1", 2, {"n1", "n2"}, 150), pvVoice("n4", 1, {"n4"}, 30)};
    posed.scan = pipeline::VoiceScanProgress{3, 10, "n1"};
    // A voice is identified by its lead's note and speaker joined with "#", so this is the first
    // voice posed above.
    posed.playingVoiceID = "n1#2";
    const auto model = harness::peopleInPose(posed);
    transcription::ModelInventory models(nullptr);
    EnvironmentValues environment;
    // Switches the view to its form for pictures, in which the name field is drawn as text and not
    // as an editable field.
    environment.set(offscreenRender, true);
    const Image image = renderView(View(PeopleView{model.get(), &models, {}}).padding(16), {420, 420}, 2, environment, Color::black());
    image.savePng(testsupport::renderedImagePath("people-view"));
    // Something is drawn on the dark ground beyond the padding.
    int lit = 0;
    // At scale 2 the padding of 16 covers 32 pixels, so starting at 40 skips it. Every fourth
    // pixel each way is sampled, and since the ground is black, any red above 0.3 must come from
    // the view.
    for (int y = 40; y < image.height(); y += 4)
        for (int x = 40; x < image.width(); x += 4)
            if (image.pixel(x, y).red > 0.3) ++lit;
    EXPECT_GT(lit, 50);

    // What the picture reads out: the playing voice's Stop, the name field drawn as its
    // placeholder and no field to type in, the scan's progress.
    ViewHost host(View(PeopleView{model.get(), &models, {}}).padding(16), {420, 420});
    // The environment is assigned after the host was constructed, so an update is needed before
    // the tree is read.
    host.environment() = environment;
    host.update();
    const auto tree = host.accessibilityTree();
    std::function<bool(const AccessibilityNode&)> anyField = [&](const AccessibilityNode& node) {
        if (node.role == AccessibilityRole::textField) return true;
        for (const auto& child : node.children)
            if (anyField(child)) return true;
        return false;
    };
    EXPECT_FALSE(anyField(tree));
    EXPECT_EQ(pvAll(tree, "Stop").size(), 1u) << "the clip playing; the scan row reads out as one";
    EXPECT_TRUE(pvShows(host, "Scanning 4 of 10"));
    EXPECT_FALSE(pvAll(tree, "Name").empty()) << "the field's placeholder and the Name button";
}

// ---- the person page -------------------------------------------------------------------

TEST(PersonPage, NotesAreListedNewestFirstWithUndatedOnesOnTop) {
    // Dated ids begin with year, month, day and time, so the 2025 note comes before the 2024 one.
    // The id without a date goes ahead of both.
    EXPECT_EQ(PersonPage::ordered({"2024-03-01 0900 a", "undated 1", "2025-01-02 1000 b"}),
              (std::vector<std::string>{"undated 1", "2025-01-02 1000 b", "2024-03-01 0900 a"}));
}

// The host's initializer calls view(), which reads the model, summary and rows, so these must be
// declared before it.
struct PersonScreen {
    std::unique_ptr<PeopleModel> model;
    tarnwick::PersonSummary summary;
    std::map<std::string, LibraryRowModel> rows;
    std::vector<std::string> opened;
    int typing = 0;
    ViewHost host;
    PersonScreen(const harness::PeoplePose& posed, tarnwick::PersonSummary person, std::map<std::string, LibraryRowModel> notes)
        : model(harness::peopleInPose(posed)), summary(std::move(person)), rows(std::move(notes)), host(view(), {420, 500}) {
        host.update();  // the field takes the stored name once shown
    }
    // Builds a page from the current members; a test passes the result to setRoot after the model
    // has changed.
    View view() {
        return PersonPage{model.get(), summary, rows, [this](const std::string& id) { opened.push_back(id); }, [this] { ++typing; }};
    }
};

// Only the title and the time text are set; the other fields keep their defaults.
LibraryRowModel pvRow(const std::string& title, const std::string& when) {
    LibraryRowModel row;
    row.title = title;
    row.when = when;
    return row;
}

// Note n1 is both named and recognised, so it appears in both groups. Note n2 is only recognised
// and has no library row, which is what tells the working Open buttons from the idle one.
TEST(PersonPage, GroupsTheirNotesAndOpensTheOnesTheLibraryLists) {
    harness::PeoplePose posed;
    const auto robin = pvPerson("p1", "Robin", {"n1"}, {"n1", "n2"});
    posed.summaries = {robin};
    posed.recognisedSpeakers = {{"p1", {{"n2", 3}}}};
    PersonScreen page(posed, robin, {{"n1", pvRow("Standup", "Yesterday")}});
    EXPECT_TRUE(pvShows(page.host, "Named by you"));
    EXPECT_TRUE(pvShows(page.host, "Recognised"));
    EXPECT_TRUE(pvShows(page.host, "Yesterday"));
    EXPECT_TRUE(pvShows(page.host, "n2"));  // not in the library: its id stands for it
    EXPECT_FALSE(pvShows(page.host, "in no notes yet"));

    // Two Open buttons work (n1 in both groups), the one of n2 does not.
    const auto tree = page.host.accessibilityTree();
    const auto opens = pvAll(tree, "Open note");
    // One for n1 under the named notes, then one each for n1 and n2 under the recognised ones.
    ASSERT_EQ(opens.size(), 3u);
    // The result of each press is ignored, since the button of n2 is not expected to do anything;
    // what counts is which ids reached the callback.
    for (const auto* open : opens) page.host.performAccessibilityAction(open->id, "press");
    EXPECT_EQ(page.opened, (std::vector<std::string>{"n1", "n1"}));

    // Undo only in the recognised group: one per recognised note.
    EXPECT_EQ(pvAll(tree, "Undo").size(), 2u);
}

// With both lists empty, the sentence stands in for the two groups and neither heading is drawn.
TEST(PersonPage, APersonInNoNotesSaysSo) {
    harness::PeoplePose posed;
    const auto kit = pvPerson("p2", "Kit", {});
    posed.summaries = {kit};
    PersonScreen page(posed, kit, {});
    EXPECT_TRUE(pvShows(page.host, "In no notes yet"));
    EXPECT_FALSE(pvShows(page.host, "Named by you"));
    EXPECT_FALSE(pvShows(page.host, "Recognised"));
}

// One page taken through merge, rename and delete in turn. Questions are left open or cancelled on
// purpose, so the order of the steps matters.
TEST(PersonPage, QuestionsAndTheNameField) {
    harness::PeoplePose posed;
    const auto robin = pvPerson("p1", "Robin", {"n1", "n2"});
    // Sam is here so that renaming Robin can collide with somebody.
    posed.summaries = {robin, pvPerson("p2", "Sam", {"n3"})};
    posed.openPersonID = "p1";
    PersonScreen page(posed, robin, {});
    // The questions are set on the model, so the page is built again from it before its texts are
    // read.
    auto refresh = [&] { page.host.setRoot(page.view()); };
    // Gives back "(none)" when there is no field, so a missing field cannot be mistaken for an
    // empty one.
    auto field = [&] {
        const auto tree = page.host.accessibilityTree();
        const auto* node = pvFind(tree, "Name");
        return node ? node->value : std::string("(none)");
    };
    EXPECT_EQ(field(), "Robin") << "the stored name on coming on screen";

    // Typed into the field: the name of someone else, in other letters, asks to merge.
    const auto tree = page.host.accessibilityTree();
    const Rect frame = pvFind(tree, "Name")->frame;
    page.host.pointerPressed({frame.midX(), frame.midY()});
    page.host.pointerReleased({frame.midX(), frame.midY()});
    EXPECT_EQ(page.typing, 1);
    // "Robin" has five letters, so five backspaces empty the field and what follows is the whole
    // new name.
    for (int i = 0; i < 5; ++i) page.host.keyPressed(KeyPress{Key::backspace, ""});
    page.host.keyPressed(KeyPress{Key::other, "sam"});
    refresh();
    page.host.keyPressed(KeyPress{Key::enter, ""});
    // The name as typed comes first and the existing person's name second. The two are matched
    // without regard to case, and nothing is merged until the question is answered.
    EXPECT_EQ(page.model->question(), Question::merge("sam", "Sam"));
    refresh();
    EXPECT_TRUE(pvShows(page.host, "Sam is already in People. Merge them into one person?"));
    ASSERT_TRUE(pvPress(page.host, "Cancel"));
    EXPECT_EQ(page.model->question(), std::nullopt);
    refresh();
    EXPECT_EQ(field(), "Robin") << "Cancel puts the stored name back";

    // A person in two notes is asked about before a rename.
    page.model->requestRename("p1", "Robyn");
    // Robin was posed in n1 and n2, which gives the count of 2 in the question.
    refresh();
    EXPECT_TRUE(pvShows(page.host, "Rename in 2 notes?"));

    // Delete: Cancel leaves the field as it is; Back drops a question and closes the page.
    ASSERT_TRUE(pvPress(page.host, "Delete person\u2026"));
    // The rename question was never answered; asking to delete takes its place, as the model holds
    // one question at a time.
    EXPECT_EQ(page.model->question(), Question::deletePerson());
    refresh();
    EXPECT_TRUE(pvShows(page.host, "Also remove the names Quillbay filled in for Robin?"));
    ASSERT_TRUE(pvPress(page.host, "Back to People"));
    EXPECT_EQ(page.model->question(), std::nullopt);
    EXPECT_EQ(page.model->openPersonID(), std::nullopt);
}

// The offscreen form of the page, with a rename question posed directly so that it is in the
// picture.
TEST(PersonPage, OffscreenTheNameIsPlainText) {
    harness::PeoplePose posed;
    const auto robin = pvPerson("p1", "Robin", {"2025-01-02 1000 b"}, {"2024-03-01 0900 a"});
    posed.summaries = {robin};
    posed.question = Question::rename("Robyn", 2);
    const auto model = harness::peopleInPose(posed);
    EnvironmentValues environment;
    environment.set(offscreenRender, true);
    ViewHost host(PersonPage{model.get(), robin, {{"2025-01-02 1000 b", pvRow("Planning", "Jan 2")}}, {}, {}}, {420, 400});
    host.environment() = environment;
    const auto tree = host.accessibilityTree();
    const auto* name = pvFind(tree, "Robin");
    ASSERT_NE(name, nullptr);
    // The name is found by its own text and not under the label "Name", which belongs to the
    // editable field that must be absent here.
    EXPECT_NE(name->role, AccessibilityRole::textField);
    EXPECT_EQ(pvFind(tree, "Name"), nullptr);
    const Image image = renderView(View(PersonPage{model.get(), robin, {{"2025-01-02 1000 b", pvRow("Planning", "Jan 2")}}, {}, {}}).padding(16),
                                   {420, 320}, 2, environment, Color::black());
    image.savePng(testsupport::renderedImagePath("person-page"));
}

}  // namespace
}  // namespace quillbay
