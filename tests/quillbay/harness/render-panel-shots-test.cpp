// The open panel's shot tables: each group's size, order and distinctive rows as the
// posed models hold them.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "platform/ui/host.hpp"
#include "quillbay/ai/model/ask-ai-words.hpp"
#include "quillbay/harness/render-ai-fixtures.hpp"
#include "quillbay/harness/render-fixtures.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "quillbay/harness/render-run.hpp"
#include "quillbay/harness/render-shot.hpp"
#include "quillbay/harness/render-shot-lists.hpp"
#include "quillbay/library/model/library-model.hpp"
#include "quillbay/note/model/note-detail.hpp"
#include "quillbay/note/model/note-video.hpp"
#include "quillbay/library/model/people-model.hpp"
#include "quillbay/recording/model/recording-texts.hpp"
#include "quillbay/recording/model/session.hpp"
#include "quillbay/harness/render-stage.hpp"
#include "quillbay/settings/model/settings-rules.hpp"
#include "quillbay/settings/model/settings-texts.hpp"
#include "quillbay/settings/view/settings-view.hpp"
#include "tarnwick/vocabulary/vocabulary.hpp"
#include "support/accessibility-labels.hpp"

namespace quillbay::harness {
namespace {

using Kind = Session::Phase::Kind;

// Finds a shot by its exact name, so a check does not depend on the shot's place in its group. The
// result refers into the list passed in, so the caller must keep that list alive for as long as it
// uses the shot. A missing name throws instead of dereferencing end(), and the running test then
// fails with that name in the message.
const Shot& panelNamed(const std::vector<Shot>& list, std::string_view name) {
    const auto found = std::find_if(list.begin(), list.end(), [&](const Shot& s) { return s.name == name; });
    if (found == list.end()) throw std::runtime_error("no shot " + std::string(name));
    return *found;
}

// Copies the names in list order, so one vector comparison checks size, names and order together.
std::vector<std::string> panelNames(const std::vector<Shot>& list) {
    std::vector<std::string> names;
    for (const Shot& shot : list) names.push_back(shot.name);
    return names;
}

// Checks that no two shots in the list share a session, a library or a name. Both kinds of address
// go into one set, so 32 shots must give 64 entries, and one library used by two shots would leave
// 63. This matters because the models can change: a pose set for one shot would otherwise show up
// in another's picture.
void expectDistinctModels(const std::vector<Shot>& list) {
    std::set<const void*> objects;
    std::set<std::string> names;
    for (const Shot& shot : list) {
        objects.insert(shot.session.get());
        objects.insert(shot.library.get());
        names.insert(shot.name);
    }
    // Two null pointers would fall into one entry as well, so a list with several unset models
    // misses the expected count too.
    EXPECT_EQ(objects.size(), 2 * list.size());
    EXPECT_EQ(names.size(), list.size());
}

// Most checks here go by position in the group, counted from zero. A shot inserted in the middle
// therefore moves every later position, and the numbers in the loop have to move with it.
TEST(RenderPanelShots, RecorderStageRows) {
    const auto list = recorderStageShots(fullDocument());
    // An ASSERT, because the fixed positions used below would read past the end of a shorter list.
    // It leaves the test at once, where an EXPECT would carry on.
    ASSERT_EQ(list.size(), 32u);
    expectDistinctModels(list);
    const auto names = panelNames(list);
    EXPECT_EQ(names.front(), "09-requesting-microphone");
    EXPECT_EQ(names.back(), "22-failed-store-unwritable");
    // Not in name order: the glow shot before the microphone-only one.
    EXPECT_EQ(names[4], "12c-recording-speech-glow-on");
    EXPECT_EQ(names[5], "12b-recording-speech-mic-only");
    // The end of the range is not included, so this takes positions 9, 10 and 11.
    EXPECT_EQ(std::vector<std::string>(names.begin() + 9, names.begin() + 12),
              (std::vector<std::string>{"14-recording-volatile-1", "14-recording-volatile-2", "14-recording-volatile-3"}));

    // Each comparison with a position works both ways: the named rows must have the property and
    // the rest of the 32 must lack it. At i = 6, for example, captureScreen must be true, while at
    // i = 5 and i = 7 it must be false.
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Shot& shot = list[i];
        SCOPED_TRACE(shot.name);
        EXPECT_TRUE(shot.expanded && shot.hasDudid);
        EXPECT_EQ(shot.mode, Presentation::Mode::recorder);
        EXPECT_EQ(shot.session->inputDeviceName.get(), "Built-in Audio Analog Stereo");
        // Only the four editing rows open the transcript and a speaker editor.
        EXPECT_EQ(shot.transcriptExpanded, i >= 14 && i <= 17);
        EXPECT_EQ(shot.liveSpeakerEditing.has_value(), i >= 14 && i <= 17);
        // Position 5 is 12b-recording-speech-mic-only, as checked above, so the row named for the
        // microphone alone is the one without a system channel.
        EXPECT_EQ(shot.session->hasSystemChannel.get(), i != 5);
        EXPECT_EQ(shot.session->captureScreen.get(), i == 6);
        EXPECT_EQ(shot.session->copiedTranscript.get(), i == 26);
        EXPECT_EQ(shot.hovered, i == 7 || i == 27);
        // One row has a remedy. The check on 20-failed-microphone-denied further down reads
        // through that optional, so that shot has to be the one at position 29.
        EXPECT_EQ(shot.session->remedy.get().has_value(), i == 29);
    }

    // The volatile shots differ in their volatile text alone.
    EXPECT_EQ(panelNamed(list, "14-recording-volatile-3").session->volatileText.get(),
              "so the real rule is that anything I have to file");
    // The settled text has to match while the volatile text changes, so that the three pictures
    // show one transcript whose last words are still in motion.
    EXPECT_EQ(panelNamed(list, "14-recording-volatile-1").session->settledText.get(),
              panelNamed(list, "14-recording-volatile-2").session->settledText.get());
    // The pending phrase follows the labelled sentence after one space.
    const Session& pending = *panelNamed(list, "14-recording-pending").session;
    EXPECT_EQ(pending.settledText.get(), "[speaker 1] " + settledSentence() + " So the rule is that anything I have to file first");
    // The length pins the shared sentence without repeating it here. It counts bytes, so a
    // character outside ASCII would add more than one.
    EXPECT_EQ(settledSentence().size(), 223u);

    // Row 22 gives no levels: the meter's 44 zeros.
    EXPECT_EQ(panelNamed(list, "18-saving").session->levels.get(), std::vector<float>(44, 0.0f));
    // The saved card's path in the store's layout.
    const Session::Phase saved = panelNamed(list, "19-saved").session->phase.get();
    EXPECT_EQ(saved.kind, Kind::saved);
    EXPECT_EQ(saved.path, "~/quill/notes/2026-08-15-1432-kitchen-extension-quote/2026-08-15-1432-kitchen-extension-quote.md");
    const Session& denied = *panelNamed(list, "20-failed-microphone-denied").session;
    EXPECT_EQ(denied.phase.get().message, "Microphone access is turned off for Quillbay.");
    // The remedy is an optional held inside an observable value: get() reads the value and the
    // arrow then needs the optional to be filled.
    EXPECT_EQ(denied.remedy.get()->kind, Permissions::PermissionKind::microphone);
    // The note that broke the store's rules, said as the live session says it, without the rules' words.
    EXPECT_EQ(panelNamed(list, "21-failed-note-not-written").session->phase.get().message,
              recording::texts::noteBrokeTheStoresRules("2026-08-15-1432.wav"));
    EXPECT_EQ(panelNamed(list, "16-recording-no-signal").session->warnings.get().signal,
              "No sound is reaching Built-in Audio Analog Stereo. Check that it is not muted and that it is the input chosen in "
              "your desktop's sound settings.");

    // The menus: of the system channel's first speaker (speaker 2), the right steps.
    using Step = LiveSpeakerEditing::Step;
    // Refers into the list through the shot's optional, which the loop above expects to be filled
    // at positions 14 to 17.
    const auto& menu = *panelNamed(list, "14d-recording-speaker-menu").liveSpeakerEditing;
    EXPECT_EQ(menu.step, Step::menu);
    EXPECT_EQ(menu.menu.block.slot, "sys:0");
    // The slot and the number are counted separately: slot index 0 of the system channel belongs
    // to the speaker shown as number 2.
    EXPECT_EQ(menu.menu.number, 2);
    EXPECT_EQ(panelNamed(list, "14e-recording-speaker-move").liveSpeakerEditing->step, Step::moving);
    // Ruan, speaker 2, the third speaker and fourteen more, numbered 4 to 17.
    const auto& many = panelNamed(list, "14e2-recording-speaker-move-many").liveSpeakerEditing->menu;
    // Three speakers and fourteen more make 17, so the count equals the last number. The ASSERT
    // comes first because back() on an empty vector is undefined.
    ASSERT_EQ(many.speakers.size(), 17u);
    EXPECT_EQ(many.speakers.back().number, 17);
    EXPECT_EQ(panelNamed(list, "14f-recording-speaker-name").liveSpeakerEditing->step, Step::naming);
    // The naming step is posed before any name exists: an absent value, not an empty string.
    EXPECT_FALSE(panelNamed(list, "14f-recording-speaker-name").liveSpeakerEditing->menu.name.has_value());
    EXPECT_TRUE(panelNamed(list, "12c-recording-speech-glow-on").glowWhileRecording);
}

TEST(RenderPanelShots, NoticeRows) {
    const auto list = noticeShots(fullDocument());
    // Protects two sequences at once, since the loop uses i both in the list and in the expected
    // array, which holds exactly seven kinds.
    ASSERT_EQ(list.size(), 7u);
    expectDistinctModels(list);
    using NoticeKind = updates::PanelNotice::Kind;
    const NoticeKind expected[] = {NoticeKind::update,     NoticeKind::installing, NoticeKind::installing, NoticeKind::installing,
                                   NoticeKind::installing, NoticeKind::installing, NoticeKind::whatsNew};
    for (std::size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(list[i].name);
        // Asks the shot for the notice it works out, not for one posed field, so the posed update,
        // install step and release news must together lead to the expected kind.
        EXPECT_EQ(list[i].panelNotice().kind, expected[i]);
        EXPECT_EQ(list[i].session->phase.get().kind, Kind::idle);
        EXPECT_EQ(list[i].backdrops.size(), i == 0 ? 3u : 2u);
    }
    EXPECT_EQ(list[0].posedUpdateNotice, updateAvailable());
    // Compared exactly, so the pose has to hold this very value and not one reached through
    // arithmetic that rounds differently.
    EXPECT_EQ(list[1].posedInstallStep.fraction, 0.42);
    EXPECT_EQ(list[6].posedWhatsNew->version, "0.6.0");
    // A refusal for a recording while the posed session is idle.
    EXPECT_EQ(list[5].posedInstallStep.kind, updates::UpdateInstallStep::Kind::refused);
    EXPECT_EQ(list[4].posedInstallStep.dmg, "/home/you/Downloads/Quillbay-0.6.0.dmg");
}

TEST(RenderPanelShots, LibraryRows) {
    const StatusDocument full = fullDocument();
    // This document and the next differ in one argument, true here and false there. Both have no
    // notes, so an empty store and an absent one can be posed as separate states.
    const StatusDocument empty = document(std::vector<platform::JsonValue>{}, {}, 0, 0, true, "ok");
    const StatusDocument missing = document(std::vector<platform::JsonValue>{}, {}, 0, 0, false, "ok");
    // The library rows come in two groups because other groups are drawn between them in the full
    // list: the first group starts at position 60 there and the second at position 120.
    const auto a = libraryShotsA(full, empty, missing), b = libraryShotsB(full);
    ASSERT_EQ(a.size(), 20u);
    ASSERT_EQ(b.size(), 9u);
    expectDistinctModels(a);
    expectDistinctModels(b);
    EXPECT_EQ(a.front().name, "30-library-notes");
    EXPECT_EQ(a.back().name, "39b-library-toast-failed");
    EXPECT_EQ(b.front().name, "40-library-blockers");
    EXPECT_EQ(b.back().name, "54-log-failed");
    // Goes through the addresses of the two lists, so the shots are not copied and both groups
    // meet the same checks.
    for (const auto* group : {&a, &b})
        for (const Shot& shot : *group) {
            SCOPED_TRACE(shot.name);
            EXPECT_EQ(shot.mode, Presentation::Mode::library);
            EXPECT_TRUE(shot.expanded);
            // The name decides the expected value, so the one row named for a missing notch must
            // be the only one of these 29 without it.
            EXPECT_EQ(shot.hasDudid, shot.name != "31-library-notes-nonotch");
            EXPECT_EQ(shot.session->phase.get().kind, Kind::idle);
        }
    const Library& noStore = *panelNamed(a, "35-library-no-store").library;
    // An absent store and a library still loading are different states. Here there is a document
    // and it says that the store does not exist; in the loading row just below there is no
    // document at all.
    EXPECT_FALSE(noStore.document()->store.exists);
    EXPECT_FALSE(panelNamed(a, "36-library-loading").library->document().has_value());
    EXPECT_EQ(panelNamed(a, "32-library-search-hits").library->query(), "kitchen");
    const Library& call = *panelNamed(a, "38c-library-note-detail-call").library;
    // Bound by reference to the shot inside the list, and compared again below with the recognised
    // row's transcript.
    const std::optional<std::string>& callTranscript = panelNamed(a, "38c-library-note-detail-call").noteTranscript;
    EXPECT_EQ(call.screen(), Library::Screen::note);
    EXPECT_EQ(callTranscript->size(), 407u);
    // No names are posed for this call, which is different from posing an empty map. The
    // recognised row below does pose one, naming speaker 1.
    EXPECT_EQ(panelNamed(a, "38c-library-note-detail-call").noteSpeakers, std::nullopt);

    // The recognised speaker is speaker 1, also named; the suggestion is for speaker 2,
    // unnamed; the change's nine notes lie outside the sample store.
    const Shot& recognisedShot = panelNamed(a, "38c3-library-note-detail-call-recognised");
    const Library& recognised = *recognisedShot.library;
    // Both call rows carry the same words, so the recognised row can be compared with the plain
    // one for what the names and voice marks add.
    EXPECT_EQ(recognisedShot.noteTranscript, callTranscript);
    EXPECT_EQ(recognisedShot.noteSpeakers, (std::map<std::int64_t, std::string>{{1, "Osric Tolvane"}}));
    ASSERT_TRUE(recognisedShot.noteVoices.has_value());
    const NoteVoicesPose& voices = *recognisedShot.noteVoices;
    // Compares the whole map, so a mark on speaker 2 would fail as well. Speaker 2 has a
    // suggestion and no mark.
    EXPECT_EQ(voices.display.marks, (std::map<std::int64_t, tarnwick::VoiceSource>{{1, tarnwick::VoiceSource::recognised}}));
    // at() throws when speaker 2 has no suggestion, which fails the test without adding an empty
    // entry.
    EXPECT_EQ(voices.display.suggestions.at(2), (pipeline::VoiceSuggestion{"person-tamsin", "Tamsin"}));
    ASSERT_TRUE(voices.confirmed.has_value());
    EXPECT_EQ(voices.confirmed->speaker, 1);
    const tarnwick::VoiceChange& change = voices.confirmed->change;
    EXPECT_EQ(change.batch, std::optional<std::string>("batch-posed"));
    ASSERT_TRUE(change.person.has_value());
    EXPECT_EQ(change.person->name, "Osric Tolvane");
    // Nine is also the number in the banner that a later test expects once the speaker is
    // confirmed. The ASSERT protects the fixed count of the loop below.
    ASSERT_EQ(change.recognised.size(), 9u);
    // The index starts at zero and the ids at one, so i = 0 must be posed-1 and i = 8 must be
    // posed-9.
    for (std::size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(change.recognised[i].note, "posed-" + std::to_string(i + 1));
        EXPECT_EQ(change.recognised[i].speaker, 1);
        // Without at least one note in the document, the loop on the next line would compare
        // nothing and pass for that reason alone.
        EXPECT_FALSE(recognised.document()->notes.empty());
        for (const NoteSummary& note : recognised.document()->notes) EXPECT_NE(note.id, change.recognised[i].note);
    }
    EXPECT_TRUE(change.withdrawn.empty());

    // The two video rows open the checkout note, the only one with a video, with one
    // transcript, and differ in the video state alone.
    const Library& video = *panelNamed(a, "38d-library-note-detail-screen-recording").library;
    const Library& missingVideo = *panelNamed(a, "38e-library-note-detail-video-missing").library;
    EXPECT_EQ(video.openNoteID(), std::optional<std::string>("2026-08-15-1330-checkout-bug-walkthrough"));
    EXPECT_EQ(missingVideo.openNoteID(), video.openNoteID());
    // openRow() has to be filled before the next check reads the note through it.
    ASSERT_TRUE(video.openRow().has_value());
    EXPECT_TRUE(video.openRow()->note.video.has_value());
    const std::optional<std::string>& videoTranscript = panelNamed(a, "38d-library-note-detail-screen-recording").noteTranscript;
    ASSERT_TRUE(videoTranscript.has_value());
    EXPECT_EQ(videoTranscript->size(), 334u);
    EXPECT_EQ(std::count(videoTranscript->begin(), videoTranscript->end(), '\n'), 2);
    // Comparing the optionals covers both presence and text: the row with the missing video must
    // give the same words as the row with the ready one.
    EXPECT_EQ(panelNamed(a, "38e-library-note-detail-video-missing").noteTranscript, videoTranscript);
    const std::optional<NoteVideoState>& shownVideo = panelNamed(a, "38d-library-note-detail-screen-recording").noteVideo;
    ASSERT_TRUE(shownVideo.has_value());
    EXPECT_EQ(shownVideo->kind, NoteVideoState::Kind::ready);
    const NoteVideoFacts& facts = shownVideo->facts;
    EXPECT_EQ(facts.poster, posterFrame());
    // The duration is in seconds. 318.4 is 5 times 60 plus 18.4, which the drawn row reads out as
    // 5:18 in a later test, so changing this value means changing that text too.
    EXPECT_EQ(facts.duration, std::optional<double>(318.4));
    EXPECT_EQ(facts.byteSize, std::optional<std::int64_t>(48734912));
    // Width comes first, then height. The same pair is expected in the drawn picture as 3024 ×
    // 1964.
    EXPECT_EQ(facts.pixelSize, (std::optional<std::pair<double, double>>{{3024, 1964}}));
    EXPECT_EQ(panelNamed(a, "38e-library-note-detail-video-missing").noteVideo, std::optional<NoteVideoState>(NoteVideoState::missing()));

    EXPECT_EQ(panelNamed(b, "41-library-blocker-open").library->openBlocker(), "unreadable-notes");
    EXPECT_EQ(panelNamed(b, "44-library-inbox-waiting").library->inboxWaiting(), 3);
    EXPECT_EQ(panelNamed(b, "45b-library-voice-memos-no-access").library->document()->voiceMemos.access, "denied");
    EXPECT_EQ(panelNamed(b, "53-log-running").library->screen(), Library::Screen::log);
    // A run in progress is known by its running flag, and the failed one in the row below by its
    // exit code of 1.
    EXPECT_TRUE(panelNamed(b, "53-log-running").library->run().running);
    EXPECT_EQ(panelNamed(b, "54-log-failed").library->run().exitCode, std::optional<std::int32_t>(1));
}

// A node read out as label, or as label and more after a comma (a card's title).
const platform::ui::AccessibilityNode* paneNode(const platform::ui::AccessibilityNode& node, const std::string& label) {
    // The comma and space after the label keep a longer word from matching: asking for Install
    // accepts "Install" or "Install, more", but not "Installed". A node is tried before its
    // children, so the outermost match comes first. The result points into the tree passed in, and
    // null means that nothing matched.
    if (node.label == label || node.label.starts_with(label + ", ")) return &node;
    for (const auto& child : node.children)
        if (const auto* found = paneNode(child, label)) return found;
    return nullptr;
}

// Each settings shot's pane, drawn as its sheet is, shows its state read through the pane's
// own sources: the facts, the switches' keys, the library's models, the tool's files and
// what its presses answer; no press links the tool.
TEST(RenderPanelShots, TheSettingsPaneReadsEachShotsStateThroughItsSources) {
    namespace fs = std::filesystem;
    namespace texts = settings::texts;
    for (const Shot& shot : settingsShots(fullDocument())) {
        // The group also holds 64f, which is on the recorder tab and so is left out of this check
        // of the settings pane.
        if (shot.mode != Presentation::Mode::settings) continue;
        SCOPED_TRACE(shot.name);
        // Made afresh for each shot, so what one shot's presses do cannot carry over into the
        // next. The same object is given to the pane and asked about the link afterwards.
        const auto effects = settingsEffectsOf(shot);
        ASSERT_NE(effects->facts, nullptr);
        ASSERT_TRUE(effects->installTool && effects->checkModels);
        // The width is fixed at 440 and the height is left to the content, while the host is 4000
        // high, which gives the taller states room to lay out.
        platform::ui::ViewHost host(settingsPane(shot, effects, true).frame(440, std::nullopt), {440, 4000});
        // The pane has to be laid out before a press can find its target, and updated again after
        // the presses so that the tree read below holds their results.
        host.update();
        for (const InputTarget& target : shot.presses()) EXPECT_TRUE(pressOn(host, target)) << target;
        host.update();
        const auto tree = host.accessibilityTree();
        // Gives the word absent when no node matches. A switch that is not drawn then fails its
        // comparison with "0" or "1" and says so in the message, instead of reading through a null
        // pointer.
        auto value = [&](const std::string& label) {
            const auto* node = paneNode(tree, label);
            return node ? node->value : std::string("absent");
        };
        // Looks by label alone, for the texts that are either drawn or not and have no value to
        // compare.
        auto shows = [&](const std::string& label) { return paneNode(tree, label) != nullptr; };
        const PosedSettings& state = *shot.posedSettings;
        const bool loginFailed = shot.name == "68-settings-login-item-failed";
        // A switch reads out as "1" when on and "0" when off. The row whose login item is refused
        // must still read "0" after its press, since the pose keeps the login item off.
        EXPECT_EQ(value(texts::openAtLogin), loginFailed ? "0" : "1");
        EXPECT_EQ(shows(texts::loginItemFailure), loginFailed);
        EXPECT_EQ(value(texts::notch), state.dudidVisible ? "1" : "0");
        EXPECT_EQ(value(texts::menuBar), state.menuBarVisible ? "1" : "0");
        EXPECT_EQ(value(texts::stealth), "0");
        const bool permissions = shot.name == "69-settings-permissions-needed";
        // The title and its state are read as one label joined by a comma, so this looks for the
        // blocked text on the microphone's own card and not merely somewhere in the pane.
        EXPECT_EQ(shows(std::string(texts::microphone) + ", " + texts::microphoneBlocked), permissions);
        EXPECT_EQ(shows(texts::screenRecordingMissingNote), permissions);
        // Expected in every settings row, including 69, where the microphone and screen recording
        // are the two grants that are missing.
        EXPECT_TRUE(shows(std::string(texts::accessibility) + ", " + texts::allowed));
        const bool models = shot.name == "67-settings-models-need-attention";
        EXPECT_EQ(shows(texts::models), models);
        // Two awaiting and one failed are missing; the one downloading is under way.
        const std::size_t blockers = shot.library->document()->blockers.size();
        // The badge adds the store's blockers, two missing grants and three models. With no
        // blockers, 67 gives 0 + 0 + 3 = 3 and 69 gives 0 + 2 + 0 = 2. The download in progress is
        // not counted.
        const std::size_t toFix = blockers + (permissions ? 2 : 0) + (models ? 3 : 0);
        // A sum of zero is passed over here, because the text with a number is expected only when
        // there is something to fix.
        if (toFix > 0) {
            EXPECT_TRUE(shows(fmt::format("{} to fix", toFix))) << toFix;
        }
        // Two tool states have a text of their own and any other takes the last branch. Adding a
        // state to the enumeration therefore needs a look here.
        const std::string tool = state.tool == settings::ToolState::notCarried ? texts::toolNotCarried
                                 : state.tool == settings::ToolState::installed ? texts::toolInstalled
                                                                                : texts::toolAvailable;
        EXPECT_TRUE(shows(std::string(texts::commandLineTool) + ", " + tool));
        // This is the first line of the posed failure. The match wants the whole label or a comma
        // after it, so the terminal command on the failure's second line has to be read as a
        // separate node.
        EXPECT_EQ(shows("/usr/local/bin isn't writable. Run this in a terminal instead:"),
                  shot.name == "68b-settings-command-line-tool-failed");
        // With an error code, a missing link gives a plain not-found status and no exception.
        std::error_code error;
        // symlink_status looks at the link itself and does not follow it, so a link counts even
        // when its target does not exist. It is read after the presses: the row where Install is
        // pressed must still have no link.
        EXPECT_EQ(fs::is_symlink(fs::symlink_status(effects->tool.link(), error)), state.tool == settings::ToolState::installed);
    }
}

TEST(RenderPanelShots, SettingsRows) {
    const auto list = settingsShots(fullDocument());
    // One comparison of all 18 names, since a name added, lost or moved would each make the
    // vectors differ.
    EXPECT_EQ(panelNames(list),
              (std::vector<std::string>{"60-settings-blocked", "61-settings-blocker-open", "62-settings-all-clear",
                                        "62b-settings-notch-off", "64f-record-screen-not-granted", "66-settings-updates-up-to-date",
                                        "66b-settings-updates-off", "66c-settings-updates-available", "66e-settings-updates-installing",
                                        "66f-settings-no-update-feed", "66g-settings-updates-failed", "67-settings-models-need-attention",
                                        "68-settings-login-item-failed", "68b-settings-command-line-tool-failed",
                                        "68c-settings-command-line-tool-installed", "68d-settings-command-line-tool-not-carried",
                                        "69-settings-permissions-needed", "69b-settings-screen-recording-just-granted"}));
    expectDistinctModels(list);

    // Only 64f is on the recorder tab and fixes the screen-recording grant.
    for (const Shot& shot : list) {
        SCOPED_TRACE(shot.name);
        const bool recorder = shot.name == "64f-record-screen-not-granted";
        EXPECT_EQ(shot.mode, recorder ? Presentation::Mode::recorder : Presentation::Mode::settings);
        // An optional holding false is not the same as an empty one: 64f says that the grant is
        // missing, while the other rows leave it unposed.
        EXPECT_EQ(shot.posedScreenRecordingGranted, recorder ? std::optional<bool>(false) : std::nullopt);
        EXPECT_TRUE(shot.expanded);
        EXPECT_TRUE(shot.hasDudid);
        // The next line and the stateOf helper further down both read through this optional.
        ASSERT_TRUE(shot.posedSettings.has_value());
        // The library's models are the state's, put there through the inventory's setter.
        EXPECT_EQ(shot.library->models().states(), shot.posedSettings->models);
    }

    // A state changed for one shot differs from the healthy one in its own fields only, and
    // the next shot starts from the healthy state again.
    const PosedSettings healthy;
    EXPECT_EQ(healthy.facts, (SystemFacts::Reading{true, Permissions::Access::granted, true, true}));
    EXPECT_EQ(healthy.models, PosedSettings::allDownloaded());
    EXPECT_EQ(healthy.tool, settings::ToolState::available);
    EXPECT_TRUE(healthy.menuBarVisible && healthy.dudidVisible && !healthy.stealthMode);
    EXPECT_FALSE(healthy.loginRefusal || healthy.installFailure);
    // Returns a copy of the shot's posed state, so nothing done with it can reach the shot. An
    // unknown name throws through panelNamed.
    auto stateOf = [&](std::string_view name) { return *panelNamed(list, name).posedSettings; };
    // The same pattern serves each changed row: copy the healthy state, change what the row is
    // about, and compare the whole struct, so that a change to another field is caught too.
    PosedSettings notchOff = healthy;
    notchOff.dudidVisible = false;
    EXPECT_EQ(stateOf("62b-settings-notch-off"), notchOff);
    PosedSettings notCarried = healthy;
    notCarried.tool = settings::ToolState::notCarried;
    EXPECT_EQ(stateOf("68d-settings-command-line-tool-not-carried"), notCarried);
    // This row changes two fields at once: the tool is installed and the menu bar item is hidden.
    PosedSettings installed = healthy;
    installed.menuBarVisible = false;
    installed.tool = settings::ToolState::installed;
    EXPECT_EQ(stateOf("68c-settings-command-line-tool-installed"), installed);
    PosedSettings permissions = healthy;
    permissions.facts.microphone = Permissions::Access::denied;
    permissions.facts.screenRecording = false;
    EXPECT_EQ(stateOf("69-settings-permissions-needed"), permissions);
    // These rows must be equal to the healthy state in full. 69b stands directly after 69, whose
    // microphone and screen recording are turned off, so it shows that a change does not run on
    // into the next shot.
    for (const char* name : {"60-settings-blocked", "62-settings-all-clear", "64f-record-screen-not-granted", "66-settings-updates-up-to-date",
                             "66g-settings-updates-failed", "69b-settings-screen-recording-just-granted"})
        EXPECT_EQ(stateOf(name), healthy) << name;
    const auto models = stateOf("67-settings-models-need-attention").models;
    EXPECT_EQ(models.at(transcription::ModelFeature::enhanced), transcription::ModelState::downloading(0.42));
    EXPECT_EQ(models.at(transcription::ModelFeature::vocabulary).message, "The network connection was lost.");
    // The failure is two lines in one string: the reason, then a command to run by hand. The path
    // is in quotes so that the shell takes it as one argument. The pane test above looks for the
    // first line word for word, so the two must change together.
    EXPECT_EQ(*stateOf("68b-settings-command-line-tool-failed").installFailure,
              "/usr/local/bin isn't writable. Run this in a terminal instead:\n"
              "sudo ln -sf \"/home/you/quillbay/build/bin/quill\" /usr/local/bin/quill");
    const PosedSettings loginFailed = stateOf("68-settings-login-item-failed");
    // The refusal alone would not be enough: the login item must also read as off, or the switch
    // would show "1" beside a message saying that it failed.
    EXPECT_FALSE(loginFailed.facts.loginItem);
    EXPECT_TRUE(loginFailed.loginRefusal.has_value());
    // Only the refusing login item and install are pressed, after the Ask-AI presses.
    for (const Shot& shot : list) {
        SCOPED_TRACE(shot.name);
        // The expected presses are built in the order they are made, first those of the Ask-AI
        // pose and then the row's own. Vectors compare in order, so swapping them would fail. The
        // recorder row expects none.
        std::vector<InputTarget> presses = shot.mode == Presentation::Mode::settings ? askAIPresses(shot.askAIPose) : std::vector<InputTarget>{};
        if (shot.name == "68-settings-login-item-failed") presses.push_back("Open Quillbay at login");
        if (shot.name == "68b-settings-command-line-tool-failed") presses.push_back("Install");
        EXPECT_EQ(shot.presses(), presses);
        // Settings rows are drawn after the view has appeared, which their presses need; the
        // recorder row is drawn as first laid out.
        EXPECT_EQ(shot.drawnInput().appeared, shot.mode == Presentation::Mode::settings);
    }

    // 60 and 61 differ only in the opened blocker and their backdrops.
    const Shot& blocked = panelNamed(list, "60-settings-blocked");
    const Shot& open = panelNamed(list, "61-settings-blocker-open");
    EXPECT_EQ(blocked.library->openBlocker(), std::nullopt);
    EXPECT_EQ(open.library->openBlocker(), std::optional<std::string>("unreadable-notes"));
    // Both rows have to hold equal documents, so the open card is the result of the opened blocker
    // and not of different data.
    EXPECT_EQ(blocked.library->document(), open.library->document());
    ASSERT_TRUE(blocked.library->document().has_value());
    // A store here has no Voice Memos library.
    EXPECT_EQ(blocked.library->document()->voiceMemos.access, "missing");
    EXPECT_EQ(blocked.backdrops, (std::vector<Backdrop>{Backdrop::light, Backdrop::dark, Backdrop::display}));
    EXPECT_EQ(open.backdrops, std::vector<Backdrop>{Backdrop::dark});
    EXPECT_EQ(panelNamed(list, "68d-settings-command-line-tool-not-carried").library->document()->voiceMemos.access, "missing");

    // The update rows: 66f leaves the checks to the updater, 66b turns them off.
    struct Update {
        const char* name;
        // Each has three states: true, false, and empty for a shot that does not pose it. The row
        // 62 leaves both empty, and 66f says that there is no feed while leaving the checks
        // unposed.
        std::optional<bool> feed, checks;
        updates::UpdateInstallStep::Kind step;
    };
    using Step = updates::UpdateInstallStep::Kind;
    const Update rows[] = {
        {"66-settings-updates-up-to-date", true, true, Step::idle},   {"66b-settings-updates-off", true, false, Step::idle},
        {"66c-settings-updates-available", true, true, Step::idle},   {"66e-settings-updates-installing", true, true, Step::downloading},
        {"66f-settings-no-update-feed", false, std::nullopt, Step::idle}, {"66g-settings-updates-failed", true, true, Step::failed},
        {"62-settings-all-clear", std::nullopt, std::nullopt, Step::idle},
    };
    for (const Update& row : rows) {
        SCOPED_TRACE(row.name);
        const Shot& shot = panelNamed(list, row.name);
        EXPECT_EQ(shot.posedUpdateFeedConfigured, row.feed);
        EXPECT_EQ(shot.posedUpdateChecksEnabled, row.checks);
        EXPECT_EQ(shot.posedInstallStep.kind, row.step);
        // Holds both ways: 66c must pose the available update and the other rows in the table must
        // not. The string_view is needed because comparing two char pointers would compare
        // addresses, not text.
        EXPECT_EQ(shot.posedUpdateNotice == updateAvailable(), std::string_view(row.name) == "66c-settings-updates-available");
    }
    EXPECT_EQ(panelNamed(list, "66e-settings-updates-installing").posedInstallStep.fraction, 0.62);
}

// The list items under the file's last heading: each term and its spellings, as a reader of
// the Markdown sees them.
std::vector<std::pair<std::string, std::vector<std::string>>> itemsOf(const std::string& markdown) {
    // The newline is part of the search text, so a longer heading that merely begins with these
    // words is not taken.
    const std::string heading = "## Your terms\n";
    // Searches from the end, so an earlier mention of the heading in the template is passed over.
    // A file without the heading gives an empty list.
    const std::size_t at = markdown.rfind(heading);
    if (at == std::string::npos) return {};
    std::vector<std::pair<std::string, std::vector<std::string>>> items;
    std::istringstream lines(markdown.substr(at + heading.size()));
    for (std::string line; std::getline(lines, line);) {
        // rfind with position 0 can match only at the start of the line, so this skips blank lines
        // and any prose between the items.
        if (line.rfind("- ", 0) != 0) continue;
        line.erase(0, 2);
        // The first colon followed by a space ends the term. With no such pair the whole line is a
        // plain word and its list of spellings stays empty.
        const std::size_t colon = line.find(": ");
        std::vector<std::string> spellings;
        if (colon != std::string::npos) {
            std::istringstream rest(line.substr(colon + 2));
            // From "Claude Code: cloud code, claud code" the part after the colon splits at the
            // comma into "cloud code" and " claud code", and dropping one leading space from the
            // second gives the two spellings.
            for (std::string spelling; std::getline(rest, spelling, ',');) spellings.push_back(spelling.substr(spelling.front() == ' ' ? 1 : 0));
            // Cut only after the spellings have been read, since they come from the same string.
            // What is left is the term.
            line.erase(colon);
        }
        items.emplace_back(line, spellings);
    }
    return items;
}

TEST(RenderPanelShots, VocabularyAndPeopleRows) {
    const auto list = vocabularyShots(fullDocument());
    const std::vector<std::string> names = {
        "90-vocabulary-empty",           "90b-vocabulary-words",           "90c-vocabulary-replacements",
        "90d-vocabulary-read-only",      "90e-vocabulary-replace-and-confirm", "90f-vocabulary-refused",
        "90g-personalize-people-scanning", "90h-personalize-people-off",   "90i-personalize-people-turning-on",
        "90j-personalize-people-empty",  "90k-personalize-person",         "90l-personalize-person-delete",
        "90m-personalize-who-is-this",   "90n-personalize-who-is-this-all", "90o-personalize-who-is-this-single"};
    // An ASSERT, because the checks after the loop read the first six shots by position.
    ASSERT_EQ(panelNames(list), names);
    expectDistinctModels(list);
    // These five rows are drawn on the light backdrop and the dark one, the other ten on the dark
    // one alone.
    const std::set<std::string> lightToo = {"90-vocabulary-empty", "90c-vocabulary-replacements", "90g-personalize-people-scanning",
                                            "90k-personalize-person", "90m-personalize-who-is-this"};
    const std::string templateText(tarnwick::Vocabulary::templateText);
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Shot& shot = list[i];
        SCOPED_TRACE(shot.name);
        EXPECT_TRUE(shot.expanded && shot.hasDudid);
        EXPECT_EQ(shot.mode, Presentation::Mode::vocabulary);
        EXPECT_EQ(shot.session->phase.get().kind, Kind::idle);
        EXPECT_EQ(shot.library->document()->store.noteCount, 258);
        const std::vector<Backdrop> backdrops =
            lightToo.count(shot.name) ? std::vector<Backdrop>{Backdrop::light, Backdrop::dark} : std::vector<Backdrop>{Backdrop::dark};
        EXPECT_EQ(shot.backdrops, backdrops);
        ASSERT_TRUE(shot.vocabularyPose.has_value());
        // V4 alone empties the file and has a problem; V6 alone refuses the entry.
        EXPECT_EQ(shot.vocabularyPose->markdown.empty(), i == 3);
        EXPECT_EQ(shot.vocabularyPose->problem.has_value(), i == 3);
        EXPECT_EQ(shot.vocabularyPose->inlineProblem.has_value(), i == 5);
        // The people rows pose the people section, read at once, and show the template beside it.
        EXPECT_EQ(shot.library->people().loaded(), i >= 6);
        if (i >= 6 || i == 0) {
            EXPECT_EQ(shot.vocabularyPose->markdown, templateText);
            EXPECT_EQ(shot.vocabularyPose->draft, "");
            EXPECT_EQ(shot.vocabularyPose->hovered, std::nullopt);
        }
    }

    // The two files: the template, then the list; the same invented names in V2, V3 and V5.
    ASSERT_EQ(wordsMarkdown().rfind(templateText, 0), 0u);
    // Starting at position 0 means that the file begins with the untouched template, so the items
    // read from it are what was added under the last heading.
    ASSERT_EQ(replacementsMarkdown().rfind(templateText, 0), 0u);
    EXPECT_EQ(wordsMarkdown().back(), '\n');
    const auto words = itemsOf(wordsMarkdown());
    const auto terms = itemsOf(replacementsMarkdown());
    ASSERT_EQ(words.size(), 7u);
    ASSERT_EQ(terms.size(), 11u);
    // Eight of the eleven terms have spellings to replace, which leaves three plain words in the
    // same file.
    EXPECT_EQ(std::count_if(terms.begin(), terms.end(), [](const auto& t) { return !t.second.empty(); }), 8);
    for (const auto& word : words) EXPECT_TRUE(word.second.empty()) << word.first;
    EXPECT_EQ(words[0].first, "Nemotron");
    EXPECT_EQ(words[1].first.size(), 7u);
    // The dash before and the newline after make this match a complete list item, not the same
    // letters inside a longer line.
    EXPECT_NE(templateText.find("- " + words[2].first + "\n"), std::string::npos) << "the template's example company";
    EXPECT_EQ(terms[0], (std::pair<std::string, std::vector<std::string>>{"Claude Code", {"cloud code", "claud code"}}));
    EXPECT_EQ(terms[3], (std::pair<std::string, std::vector<std::string>>{"AI", {"a i"}}));
    EXPECT_EQ(terms[4].first, words[1].first);
    EXPECT_EQ(terms[5].first, words[2].first);
    EXPECT_EQ(terms[6].first, "Quillbay");
    // Checks the raw line as well as the parsed item, because itemsOf would give the same result
    // for some other ways of spacing the spellings.
    EXPECT_NE(replacementsMarkdown().find("\n- AI: a i\n"), std::string::npos);
    const VocabularyPose& v2 = *list[1].vocabularyPose;
    EXPECT_EQ(v2.markdown, wordsMarkdown());
    // The word being typed in V2 is the last of the eleven terms in the replacements file.
    EXPECT_EQ(v2.draft, terms[10].first);
    const VocabularyPose& v3 = *list[2].vocabularyPose;
    EXPECT_EQ(v3.markdown, replacementsMarkdown());
    // The hovered row is a single spelling, named together with its term, while the highlighted
    // one is a whole term. The two must stay on different rows for the picture to show both
    // states.
    EXPECT_EQ(v3.hovered, tarnwick::VocabularyRow::alias("claud code", "Claude Code"));
    EXPECT_EQ(v3.highlighted, tarnwick::VocabularyRow::word(terms[4].first));
    EXPECT_EQ(list[3].vocabularyPose->problem, "Couldn't read vocabulary.md, so it can't be edited here. Nothing was changed.");
    // V5: a new spelling of term 1, not yet in the file, waiting on term 2's confirmation.
    const VocabularyPose& v5 = *list[4].vocabularyPose;
    EXPECT_EQ(v5.draft, "claw code");
    EXPECT_EQ(v5.replacement, "Claude Code");
    EXPECT_EQ(v5.confirming, terms[1].first);
    // The draft must not already be among the two spellings of Claude Code, or there would be
    // nothing new to add.
    EXPECT_EQ(std::count(terms[0].second.begin(), terms[0].second.end(), v5.draft), 0);
    // In the file a colon and a space divide a term from its spellings. Written as an item, the
    // draft "Re: Think" would be read back as the term "Re" with the spelling "Think", so it is
    // refused with this reason.
    EXPECT_EQ(list[5].vocabularyPose->inlineProblem, "A word can't contain “:”.");
    EXPECT_EQ(list[5].vocabularyPose->draft, "Re: Think");

    using Question = PeopleModel::Question::Kind;
    // One row for each people shot, with what its model must answer. Empty braces in the two
    // optional fields mean that no person is open and no question is being asked, which is
    // different from an empty id.
    struct People {
        const char* name;
        bool enabled;
        std::size_t summaries;
        bool scanning;
        std::int64_t pending;
        std::optional<std::string> open;
        std::optional<Question> question;
        std::size_t voices;
        bool all;
    };
    // Turned off, the section has no summaries and nothing pending. 90j is turned on but has
    // nobody yet, with one note still pending and no scan running.
    const People rows[] = {
        {"90g-personalize-people-scanning", true, 2, true, 47, {}, {}, 0, false},
        {"90h-personalize-people-off", false, 0, false, 0, {}, {}, 0, false},
        {"90i-personalize-people-turning-on", false, 0, false, 0, {}, Question::enable, 0, false},
        {"90j-personalize-people-empty", true, 0, false, 1, {}, {}, 0, false},
        {"90k-personalize-person", true, 2, false, 0, "person-ruan", {}, 0, false},
        {"90l-personalize-person-delete", true, 2, false, 0, "person-ruan", Question::deletePerson, 0, false},
        {"90m-personalize-who-is-this", true, 2, false, 0, {}, {}, 5, false},
        {"90n-personalize-who-is-this-all", true, 2, false, 0, {}, {}, 5, true},
        {"90o-personalize-who-is-this-single", true, 2, false, 0, {}, {}, 2, false},
    };
    for (const People& row : rows) {
        SCOPED_TRACE(row.name);
        const PeopleModel& posed = panelNamed(list, row.name).library->people();
        EXPECT_EQ(posed.enabled(), row.enabled);
        EXPECT_EQ(posed.summaries().size(), row.summaries);
        EXPECT_EQ(posed.scan().has_value(), row.scanning);
        EXPECT_EQ(posed.pendingScanCount(), row.pending);
        EXPECT_EQ(posed.openPersonID(), row.open);
        // Reduces the question to its kind, keeping an absent question absent, so that a row can
        // be compared without spelling out the rest of the question.
        EXPECT_EQ(posed.question() ? std::optional<Question>(posed.question()->kind) : std::nullopt, row.question);
        EXPECT_EQ(posed.unknownVoices().size(), row.voices);
        EXPECT_EQ(posed.showsAllUnknownVoices(), row.all);
        EXPECT_TRUE(posed.recognisedSpeakers().empty());
        // The table gives only the count; where there are people, they must also be the shared
        // sample in the same order.
        if (row.summaries) {
            EXPECT_EQ(posed.summaries(), samplePeople());
        }
    }
    const auto& scan = *panelNamed(list, "90g-personalize-people-scanning").library->people().scan();
    // The scan has reached 12 of 47, and 47 is the pending count in the table above. The drawn row
    // is later searched for "of 47", so the three go together.
    EXPECT_EQ(scan, (pipeline::VoiceScanProgress{12, 47, "2026-08-09-1955-walk-and-talk"}));
    EXPECT_EQ(panelNamed(list, "90m-personalize-who-is-this").library->people().playingVoiceID(),
              std::optional<std::string>("2026-08-15-1432-kitchen-extension-quote#4"));
    EXPECT_EQ(panelNamed(list, "90n-personalize-who-is-this-all").library->people().playingVoiceID(), std::nullopt);
    const auto& single = panelNamed(list, "90o-personalize-who-is-this-single").library->people().unknownVoices();
    const auto voices = sampleUnknownVoices();
    // Takes the last two of the five sample voices, speakers 6 and 7, each heard in one note. That
    // is the state in which the section has no voice heard in several notes.
    EXPECT_EQ(single, std::vector<tarnwick::UnknownVoice>(voices.end() - 2, voices.end()));

    // The people: Ruan named in two notes and recognised in three, Osric in none.
    const auto people = samplePeople();
    ASSERT_EQ(people.size(), 2u);
    EXPECT_EQ(people[0].person.id, "person-ruan");
    EXPECT_EQ(people[0].named.size(), 2u);
    EXPECT_EQ(people[0].recognised.size(), 3u);
    EXPECT_EQ(people[1].person.name, "Osric");
    EXPECT_TRUE(people[1].recognised.empty());
    // The voices: speakers 3 to 7 with their seconds; the last two heard in one note each.
    struct Voice {
        std::int64_t speaker;
        double seconds;
        std::size_t notes;
    };
    // The voices are not in order of seconds, since 41 comes before 260. The note counts fall
    // instead, 5, 3, 2, 1, 1, and a new sample voice has to be placed with this table in mind.
    const Voice expected[] = {{3, 725, 5}, {4, 190, 3}, {5, 41, 2}, {6, 260, 1}, {7, 30, 1}};
    ASSERT_EQ(voices.size(), 5u);
    for (std::size_t i = 0; i < voices.size(); ++i) {
        EXPECT_EQ(voices[i].lead.speaker, expected[i].speaker);
        EXPECT_EQ(voices[i].seconds, expected[i].seconds);
        EXPECT_EQ(voices[i].notes.size(), expected[i].notes);
        // Holds for each voice's own list of notes; the order of the voices is checked by the
        // table.
        EXPECT_TRUE(std::is_sorted(voices[i].notes.begin(), voices[i].notes.end()));
    }
}

TEST(RenderPanelShots, AskAIRows) {
    const std::vector<Shot> list = askAIShots(fullDocument());
    const std::vector<std::string> names = {
        "19g-saved-ask-ai-copied", "19h-saved-ask-ai-transcribing", "19i-saved-ask-ai-no-transcript",
        "38f-library-note-detail-ask-ai-copied", "38g-library-note-detail-no-transcript",
        "38h-library-note-detail-in-ai-folder", "30c-library-notes-ai-folder", "30d-library-notes-ai-folder-hover",
        "39c-library-toast-ask-ai-not-ready", "39d-library-toast-ask-ai-old-layout-words", "80-settings-use-with-ai",
        "80b-settings-use-with-ai-chosen", "80c-settings-use-with-ai-copied-media-on", "80d-settings-use-with-ai-confirm-empty",
        "80e-settings-use-with-ai-library-needs-folder-app"};
    ASSERT_EQ(panelNames(list), names);
    expectDistinctModels(list);
    using Mode = Presentation::Mode;
    const std::string kitchen = "2026-08-15-1432-kitchen-extension-quote";
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Shot& shot = list[i];
        SCOPED_TRACE(shot.name);
        // Counts from one, to match the row numbers used in the conditions and in the comments
        // below. list[0] is row 1.
        const std::size_t row = i + 1;
        // Rows 1 to 3 are on the recorder, 4 to 10 in the library and 11 to 15 in the settings.
        EXPECT_EQ(shot.mode, row <= 3 ? Mode::recorder : row <= 10 ? Mode::library : Mode::settings);
        // Leaves rows 1, 3, 4, 5, 6 and 7 with both backdrops and the other nine with the dark
        // one.
        const bool darkOnly = row == 2 || row == 8 || row >= 9;
        const std::vector<Backdrop> backdrops =
            darkOnly ? std::vector<Backdrop>{Backdrop::dark} : std::vector<Backdrop>{Backdrop::light, Backdrop::dark};
        EXPECT_EQ(shot.backdrops, backdrops);
        // Row 6 has its one note in the AI folder, rows 7, 8 and 12 to 15 have three, and the rest
        // have none. Row 11 is thus the settings section before anything was put in the folder.
        const std::size_t members = row == 6 ? 1 : (row == 7 || row == 8 || row >= 12) ? 3 : 0;
        EXPECT_EQ(shot.library->aiFolderMembers().size(), members);
        EXPECT_TRUE(shot.expanded && shot.hasDudid);
        // The recorder and library rows carry the healthy settings too: an empty optional would
        // not be equal to a default-made state.
        EXPECT_EQ(shot.posedSettings, PosedSettings{});
        EXPECT_EQ(shot.askAIPose.catalogue, aiCatalogue());
        EXPECT_EQ(shot.askAIPose.storeRoot, aiStoreRoot());
        ASSERT_TRUE(shot.library->document().has_value());
        EXPECT_EQ(shot.library->document()->store.noteCount, 258);
    }
    // Rows 1 and 4 carry one copied value; only row 4 shows it as a toast.
    const auto& copied = list[0].askAIPose.feedback->at("recording:" + kitchen);
    EXPECT_EQ(copied, list[3].askAIPose.feedback->at("recording:" + kitchen));
    EXPECT_FALSE(list[0].library->toast().has_value());
    ASSERT_TRUE(list[3].library->toast().has_value());
    // The toast's text is made from the same copied value, so the pill and the toast cannot
    // disagree. std::get throws if the feedback is of another kind.
    EXPECT_EQ(list[3].library->toast()->text, AskAIWords::copied(std::get<AskAI::Copied>(copied)));
    // Row 3 is saved without words; row 5 poses an empty transcript, not none.
    EXPECT_EQ(list[2].session->phase.get().kind, Kind::saved);
    EXPECT_EQ(list[2].session->phase.get().noteID, kitchen);
    EXPECT_FALSE(list[0].session->settledText.get().empty());
    EXPECT_TRUE(list[2].session->settledText.get().empty());
    // An empty transcript says that the note was read and has no words; an absent one would say
    // that the shot gives none. The drawn note shows its "No transcript" text for the first.
    ASSERT_TRUE(list[4].noteTranscript.has_value());
    EXPECT_TRUE(list[4].noteTranscript->empty());
    EXPECT_EQ(list[1].askAIPose.transcribingNoteIDs, std::set<std::string>{kitchen});
    EXPECT_EQ(list[8].library->toast()->kind, Library::ToastMessage::Kind::failure);
    EXPECT_EQ(list[12].askAIPose.includeMedia, true);
    EXPECT_EQ(list[13].askAIPose.confirmingEmpty, true);
    // get_if gives null when the feedback is of another kind, so the ASSERT below has to come
    // before the two checks that read through it.
    const auto* refused = std::get_if<AskAI::NotReady>(&list[14].askAIPose.feedback->at("library"));
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->mode.id, "claude-chat");
    EXPECT_EQ(refused->reason.reason, AINotReady::Reason::needsLocalFolderApp);
    // The same rows whatever document is passed: only the libraries read it.
    EXPECT_EQ(panelNames(askAIShots(document(std::vector<platform::JsonValue>{}, {}, 0, 0, true, "ok"))), names);
}

// The accessibility tree of a view of the shot as its pictures are drawn: once it has
// appeared when they are, and after their presses and choices.
platform::ui::AccessibilityNode treeAsDrawn(const Shot& shot, const platform::ui::View& view, platform::ui::Size size) {
    // Declared before the host that is given its address, so it is destroyed after the host.
    // Nothing here moves this clock, which leaves the tree independent of how long the test takes.
    platform::ui::ManualFrameClock clock;
    platform::ui::ViewHost host(view, size, &clock);
    const RestingInput input = shot.drawnInput();
    // A shot that is not drawn as appeared is read as it was first laid out. For the others this
    // update comes before the presses, because a press needs its target on the screen.
    if (input.appeared) host.update();
    pressAndChoose(host, input);
    // Returned by value, so the tree can be used after the host and the view are gone.
    return host.accessibilityTree();
}

// Every label a reader of the drawn stage hears.
std::vector<std::string> panelHeard(const Shot& shot) {
    const Stage stage = stageFor(shot, Backdrop::dark);
    // Uses the stage's own canvas size, the one the picture has, so the labels come from the same
    // layout.
    return testsupport::labelsOf(treeAsDrawn(shot, stage.view(), stage.canvas));
}

// Matches a part of a label anywhere, unlike paneNode, because on a full stage a text is often
// read out together with others.
bool panelHears(const std::vector<std::string>& labels, std::string_view part) { return testsupport::anyLabelHolds(labels, part); }

// The first words of the transcript a shot gives its open note, its labels taken off.
std::string panelOpeningWords(const std::string& transcript) {
    // Takes the text up to the first blank line. With no blank line, find gives npos and the whole
    // transcript is kept.
    std::string first = transcript.substr(0, transcript.find("\n\n"));
    // From "[speaker 1] Where did" the closing bracket is at 10, so 12 characters go and "Where
    // did" is left. It repeats because several labels may stand in a row, and stops at a bracket
    // that is not closed, which would otherwise loop without end.
    while (first.starts_with("[")) {
        const auto close = first.find("] ");
        if (close == std::string::npos) break;
        first.erase(0, close + 2);
    }
    // Thirty characters are enough to tell the transcripts apart from other text and short enough
    // to lie within one drawn label.
    return first.substr(0, 30);
}

TEST(RenderPanelShots, EveryOpenNoteShowsTheTranscriptItsShotGives) {
    int notes = 0;
    // Goes through the full list of shots and not one group, so a note screen added to any group
    // is checked without a change here, apart from the count at the end.
    for (const Shot& shot : shots()) {
        if (!shot.noteTranscript) continue;
        SCOPED_TRACE(shot.name);
        ++notes;
        EXPECT_TRUE(shot.drawnInput().appeared);
        const auto labels = panelHeard(shot);
        // The empty transcript has to be handled first, since it has no opening words to look for.
        if (shot.noteTranscript->empty()) {
            EXPECT_TRUE(panelHears(labels, "No transcript")) << testing::PrintToString(labels);
            continue;
        }
        const std::string words = panelOpeningWords(*shot.noteTranscript);
        // An empty text would be found in every label and a very short one in many, so the search
        // below would prove nothing.
        ASSERT_GE(words.size(), 10u) << *shot.noteTranscript;
        EXPECT_TRUE(panelHears(labels, words)) << words << testing::PrintToString(labels);
    }
    // Keeps the loop from passing because it met fewer notes than it should. A new shot with a
    // transcript needs this number raised.
    EXPECT_EQ(notes, 10) << "the seven note details and the three Ask-AI note screens";
}

// The recognised call reads its marks through the screen's voice display as it appears, and
// shows its banner once Confirm is chosen from the recognised speaker's chip; a step the
// shot's service does not take, or a chip the screen does not show, fails the picture.
TEST(RenderPanelShots, TheRecognisedCallShowsItsBannerOnceItsSpeakerIsConfirmed) {
    const auto list = shots();
    const Shot& shot = panelNamed(list, "38c3-library-note-detail-call-recognised");
    const std::string banner = "Osric Tolvane was also recognised in 9 other notes.";
    const RestingInput drawn = shot.drawnInput();
    EXPECT_TRUE(drawn.appeared);
    EXPECT_TRUE(drawn.presses.empty());
    // The choice must be the only input, so whatever differs between the two readings below comes
    // from Confirm. The ASSERT protects the reads of choices[0].
    ASSERT_EQ(drawn.choices.size(), 1u);
    EXPECT_EQ(drawn.choices[0].item, "Confirm");
    EXPECT_EQ(drawn.choices[0].target, "Osric Tolvane, recognised by voice");

    const Stage stage = stageFor(shot, Backdrop::dark);
    platform::ui::ViewHost host(stage.view(), stage.canvas);
    // The marks and the suggestion are read as the view appears, so without this update the first
    // reading would lack them.
    host.update();
    const auto before = testsupport::labelsOf(host.accessibilityTree());
    EXPECT_TRUE(panelHears(before, "Osric Tolvane, recognised by voice")) << testing::PrintToString(before);
    EXPECT_TRUE(panelHears(before, "Speaker 2, perhaps Tamsin")) << testing::PrintToString(before);
    // The banner must be absent before the choice, or finding it afterwards would not show that
    // Confirm brought it up.
    EXPECT_FALSE(panelHears(before, banner));
    pressAndChoose(host, drawn);
    const auto after = testsupport::labelsOf(host.accessibilityTree());
    EXPECT_TRUE(panelHears(after, banner)) << testing::PrintToString(after);
    // Confirming adds the banner and leaves both chips as they were, including the suggestion for
    // speaker 2.
    EXPECT_TRUE(panelHears(after, "Osric Tolvane, recognised by voice"));
    EXPECT_TRUE(panelHears(after, "Speaker 2, perhaps Tamsin"));

    // The first chip is on the screen but belongs to speaker 2, whom the posed service does not
    // confirm. The second is not on the screen at all.
    for (const char* chip : {"Speaker 2, perhaps Tamsin", "Nobody, recognised by voice"}) {
        SCOPED_TRACE(chip);
        // Changes a copy, so the second turn starts from the shot as it was posed.
        Shot other = shot;
        other.noteVoices->confirmed->chip = chip;
        const Stage elsewhere = stageFor(other, Backdrop::dark);
        // Drawing the picture and reading its texts go through separate calls, so both have to
        // throw. A choice that silently did nothing would leave a picture without its banner.
        EXPECT_THROW(render(other, Backdrop::dark), std::logic_error);
        EXPECT_THROW(shownTexts(elsewhere.view(), elsewhere.canvas, other.drawnInput()), std::logic_error);
    }
}

TEST(RenderPanelShots, DrawnStagesSayWhatTheShotPoses) {
    const auto list = shots();
    struct Heard {
        const char* shot;
        const char* part;
    };
    // Pairs a shot with a part of some label in its drawn stage. A shot may stand here several
    // times, and it is drawn anew for each row.
    const Heard rows[] = {
        // The recorder's live text, a failure, a notice and the live speaker card.
        {"12-recording-speech", "catch the thought while it is still moving"},
        {"22-failed-store-unwritable", "Cannot write to /home/you/quill/inbox"},
        {"72-idle-update-downloading", "42%"},
        {"14d-recording-speaker-menu", "Name Speaker 2"},
        // The settings pane on its tab with the shot's poses.
        {"66-settings-updates-up-to-date", "0.4.2"},
        {"66c-settings-updates-available", "0.6.0"},
        {"68-settings-login-item-failed", "could not add itself to your login items"},
        // The library's list and toast, the log, and the open note: its title and the posed
        // words, the recognised speaker's banner, the screen recording's facts.
        {"30-library-notes", "Kitchen extension quote"},
        {"39-library-toast-saved", "Deleted"},
        {"53-log-running", "Import Voice Memos"},
        {"38-library-note-detail", "Kitchen extension quote from Bertil"},
        {"38-library-note-detail", "catch the thought while it is still moving"},
        {"38c3-library-note-detail-call-recognised", "Osric Tolvane was also recognised in 9 other notes."},
        {"38c3-library-note-detail-call-recognised", "Where did we land with the Q3 numbers?"},
        {"38d-library-note-detail-screen-recording", "5:18"},
        {"38d-library-note-detail-screen-recording", "3024 \u00d7 1964"},
        // The Personalize tab: the refused word's reason under the field, the file's path
        // from the sample home, a person's page, a scan running.
        {"90f-vocabulary-refused", "A word can't contain \u201c:\u201d."},
        {"90f-vocabulary-refused", "~/quill/vocabulary.md"},
        {"90k-personalize-person", "Ruan Kei"},
        {"90k-personalize-person", "Recognised"},
        {"90g-personalize-people-scanning", "of 47"},
        // The Ask-AI pill and the settings' Use-with-AI section.
        {"19g-saved-ask-ai-copied", "Claude Code"},
        {"80-settings-use-with-ai", "Your AI app"},
    };
    // A row that fails prints the labels that were heard, and the loop goes on, so one run reports
    // every text that is missing.
    for (const Heard& row : rows) {
        SCOPED_TRACE(row.shot);
        const auto labels = panelHeard(panelNamed(list, row.shot));
        EXPECT_TRUE(panelHears(labels, row.part)) << row.part << testing::PrintToString(labels);
    }

    // The whole list: the groups in render order, which is not the order of their names.
    ASSERT_EQ(list.size(), 144u);
    // The groups in drawing order: idle, recorder, first library, settings, vocabulary and people,
    // notices, second library and Ask-AI. 28 + 32 + 20 + 18 + 15 + 7 + 9 + 15 = 144. A shot added
    // to a group changes its term here and every later boundary below.
    EXPECT_EQ(list.size(), 28u + 32 + 20 + 18 + 15 + 7 + 9 + 15);
    // The group tests look for repeated names inside one group; this covers names repeated between
    // groups.
    std::set<std::string> unique;
    for (const Shot& shot : list) unique.insert(shot.name);
    EXPECT_EQ(unique.size(), list.size());
    struct Boundary {
        std::size_t at;
        const char* name;
    };
    // Gives the last shot of a group and the first of the next. The idle group's 28 shots end at
    // 27 and the recorder's 32 run from 28 to 59, so a group moved or grown shows up at its edges.
    for (const Boundary& boundary : {Boundary{27, "08-idle-empty-store"}, Boundary{28, "09-requesting-microphone"},
                                     Boundary{59, "22-failed-store-unwritable"}, Boundary{60, "30-library-notes"},
                                     Boundary{79, "39b-library-toast-failed"}, Boundary{80, "60-settings-blocked"},
                                     Boundary{97, "69b-settings-screen-recording-just-granted"},
                                     Boundary{98, "90-vocabulary-empty"}, Boundary{112, "90o-personalize-who-is-this-single"},
                                     Boundary{113, "70-idle-update-available"}, Boundary{119, "77-idle-whats-new"},
                                     Boundary{120, "40-library-blockers"}, Boundary{128, "54-log-failed"},
                                     Boundary{129, "19g-saved-ask-ai-copied"}})
        EXPECT_EQ(list[boundary.at].name, boundary.name);
    EXPECT_EQ(list.back().name, "80e-settings-use-with-ai-library-needs-folder-app");
    std::size_t onVocabulary = 0, onNote = 0;
    for (const Shot& shot : list) {
        // Adds a bool, which counts as 0 or 1.
        onVocabulary += shot.mode == Presentation::Mode::vocabulary;
        onNote += shot.library->screen() == Library::Screen::note;
    }
    EXPECT_EQ(onVocabulary, 15u);
    // 38 to 38e and the Ask-AI group's 38f to 38h.
    EXPECT_EQ(onNote, 10u);
}

// What a reader of a drawn stage finds, with where it lies on the canvas.
struct DrawnStage {
    // Held by value. The pointers given out by holding and first lead into this tree, so the
    // DrawnStage has to be kept in a variable for as long as they are used.
    platform::ui::AccessibilityNode tree;
    platform::ui::Rect body;  // the panel's open body on the canvas

    // Collects each node whose label has the part, a node before its children. A parent that reads
    // out its child's text is collected as well as the child, which matters wherever the number of
    // matches is checked.
    std::vector<const platform::ui::AccessibilityNode*> holding(std::string_view part) const {
        std::vector<const platform::ui::AccessibilityNode*> found;
        // A std::function, because the lambda has to call itself by name for the children.
        std::function<void(const platform::ui::AccessibilityNode&)> walk = [&](const platform::ui::AccessibilityNode& node) {
            if (node.label.find(part) != std::string::npos) found.push_back(&node);
            for (const auto& child : node.children) walk(child);
        };
        walk(tree);
        return found;
    }
    // Null when no label has the part. Tests therefore assert on it before reading the frame, or
    // expect null to show that a text is not drawn.
    const platform::ui::AccessibilityNode* first(std::string_view part) const {
        const auto found = holding(part);
        return found.empty() ? nullptr : found.front();
    }
};

DrawnStage drawn(const Shot& shot) {
    const Stage stage = stageFor(shot, Backdrop::dark);
    // The body is worked out from the simulated screen, with or without the notch as the shot
    // says, and then moved onto the canvas. The nodes' frames and the body then share one set of
    // coordinates and can be compared directly.
    return {treeAsDrawn(shot, stage.view().environment(offscreenRender, true), stage.canvas),
            stage.onCanvas(shot.bodyRect(simulatedGeometry(shot.hasDudid)))};
}

// The shots that drew wrongly, each checked by what a user of the screen sees.
TEST(RenderPanelShots, TheShotsThatDrewWronglyShowWhatTheirPoseSays) {
    const auto list = shots();
    const std::string blockerTitle = "2 note files cannot be parsed";
    const std::string lastStep = "Fix the frontmatter by hand, or move the file out of notes/.";

    // The library's blockers: a card closed, then the same card open with its steps.
    const DrawnStage blockers = drawn(panelNamed(list, "40-library-blockers"));
    ASSERT_NE(blockers.first(blockerTitle), nullptr);
    // The title is there and the last step is not, so the card is closed. The same pair of texts
    // then shows the other row's card as open.
    EXPECT_EQ(blockers.first(lastStep), nullptr);
    const DrawnStage open = drawn(panelNamed(list, "41-library-blocker-open"));
    ASSERT_NE(open.first(blockerTitle), nullptr);
    ASSERT_NE(open.first(lastStep), nullptr);
    // Y grows downwards, so maxY is the bottom edge. The last step lies lowest of the steps, and
    // if it ends inside the body the steps above it were not pushed past the bottom.
    EXPECT_LE(open.first(lastStep)->frame.maxY(), open.body.maxY());

    // Settings with a blocker opened: the whole card inside the panel, down to its buttons.
    const DrawnStage settings = drawn(panelNamed(list, "61-settings-blocker-open"));
    // From the title at the top to the buttons at the bottom, each part has to lie between the
    // body's upper and lower edges. Being in the tree is not enough, since a node can be read out
    // and still lie outside the panel.
    for (const char* part : {"2 note files cannot be parsed", "Fix the frontmatter by hand", "Copy path", "Reveal"}) {
        SCOPED_TRACE(part);
        const auto* node = settings.first(part);
        ASSERT_NE(node, nullptr);
        EXPECT_GE(node->frame.minY(), settings.body.minY());
        EXPECT_LE(node->frame.maxY(), settings.body.maxY());
    }
    // The store's own names read as words; its commands keep no back-quotes.
    EXPECT_NE(settings.first("not this list, not the numbering of new notes, not the idempotency check"), nullptr);
    // The identifier must not reach the reader; the check before it looks for the plain words that
    // stand in its place.
    EXPECT_EQ(settings.first("allocate_id"), nullptr);
    EXPECT_EQ(settings.first("`"), nullptr);

    // Models missing or failed are things to fix: three of the five here (one downloads,
    // one is on disk).
    const DrawnStage models = drawn(panelNamed(list, "67-settings-models-need-attention"));
    // The same sum as in the pane test, here on the whole stage: two models awaiting and one
    // failed.
    EXPECT_NE(models.first("3 to fix"), nullptr);
    EXPECT_EQ(models.first("All set"), nullptr);

    // Two unnamed voices, each heard in one note: both listed, no toggle that changes nothing.
    const DrawnStage voices = drawn(panelNamed(list, "90o-personalize-who-is-this-single"));
    // Exactly two matches, one for each voice, so neither may be left out or read out twice.
    EXPECT_EQ(voices.holding("Heard in 1 note").size(), 2u);
    // And the caption over them says so, not "more than one note".
    EXPECT_NE(voices.first("Voices that nobody has named yet."), nullptr);
    EXPECT_EQ(voices.first("more than one note"), nullptr);
    EXPECT_EQ(voices.first("Show all"), nullptr);

    // The speaker menu: three distinct speakers, "New speaker…" right under the last.
    const DrawnStage menu = drawn(panelNamed(list, "14e-recording-speaker-move"));
    // Three entries read alike but for their number, so the label is matched with it. Speaker 3 is
    // the last of them and gives the edge to measure from.
    const auto* third = menu.first("Ruan \u00b7 Speaker 3");
    const auto* more = menu.first("New speaker");
    ASSERT_NE(third, nullptr);
    ASSERT_NE(more, nullptr);
    EXPECT_NE(menu.first("Ruan \u00b7 Speaker 1"), nullptr);
    // Measures from the bottom of the last speaker to the top of the new-speaker entry. A gap of
    // 20 or more would mean that empty space, or another row, lies between them.
    EXPECT_LT(more->frame.minY() - third->frame.maxY(), 20);

    // A command in a failure reads without its back-quotes.
    const DrawnStage failure = drawn(panelNamed(list, "21-failed-note-not-written"));
    // Matched as one run of text, so the command must stand in the sentence as plain words, in a
    // single label.
    ASSERT_NE(failure.first("run quill ingest recordings to turn it into a note"), nullptr);
    EXPECT_EQ(failure.first("`"), nullptr);

    // The notes list: no footer over the third row, which shows whole with its facts.
    const DrawnStage notes = drawn(panelNamed(list, "30-library-notes"));
    const auto* facts = notes.first("Redesigning the onboarding email");
    ASSERT_NE(facts, nullptr);
    // The third row's bottom edge must lie inside the body. The two checks after it make sure that
    // no import footer is drawn, which would take its room.
    EXPECT_LE(facts->frame.maxY(), notes.body.maxY());
    EXPECT_EQ(notes.first("Import Voice Memos"), nullptr);
    EXPECT_EQ(notes.first("Voice Memos needs Full Disk Access"), nullptr);
}

}  // namespace
}  // namespace quillbay::harness
