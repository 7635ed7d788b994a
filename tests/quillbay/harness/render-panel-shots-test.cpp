// The open panel's shot tables: each group's size, order and distinctive rows as the
// posed models hold them.

#include <gtest/gtest.h>

#include <set>

#include "platform/ui/host.hpp"
#include "quillbay/ai/ask-ai-words.hpp"
#include "quillbay/harness/render-ai-fixtures.hpp"
#include "quillbay/harness/render-fixtures.hpp"
#include "quillbay/harness/render-run.hpp"
#include "quillbay/harness/render-shot-lists.hpp"
#include "quillbay/library/library-model.hpp"
#include "quillbay/recording/session.hpp"
#include "quillbay/settings/settings-rules.hpp"
#include "support/accessibility-labels.hpp"

namespace quillbay::harness {
namespace {

using Kind = Session::Phase::Kind;

const Shot& panelNamed(const std::vector<Shot>& list, std::string_view name) {
    const auto found = std::find_if(list.begin(), list.end(), [&](const Shot& s) { return s.name == name; });
    if (found == list.end()) throw std::runtime_error("no shot " + std::string(name));
    return *found;
}

std::vector<std::string> panelNames(const std::vector<Shot>& list) {
    std::vector<std::string> names;
    for (const Shot& shot : list) names.push_back(shot.name);
    return names;
}

void expectDistinctModels(const std::vector<Shot>& list) {
    std::set<const void*> objects;
    std::set<std::string> names;
    for (const Shot& shot : list) {
        objects.insert(shot.session.get());
        objects.insert(shot.library.get());
        names.insert(shot.name);
    }
    EXPECT_EQ(objects.size(), 2 * list.size());
    EXPECT_EQ(names.size(), list.size());
}

TEST(RenderPanelShots, RecorderStageRows) {
    const auto list = recorderStageShots(fullDocument());
    ASSERT_EQ(list.size(), 32u);
    expectDistinctModels(list);
    const auto names = panelNames(list);
    EXPECT_EQ(names.front(), "09-requesting-microphone");
    EXPECT_EQ(names.back(), "22-failed-store-unwritable");
    // Not in name order: the glow shot before the microphone-only one.
    EXPECT_EQ(names[4], "12c-recording-speech-glow-on");
    EXPECT_EQ(names[5], "12b-recording-speech-mic-only");
    EXPECT_EQ(std::vector<std::string>(names.begin() + 9, names.begin() + 12),
              (std::vector<std::string>{"14-recording-volatile-1", "14-recording-volatile-2", "14-recording-volatile-3"}));

    for (std::size_t i = 0; i < list.size(); ++i) {
        const Shot& shot = list[i];
        SCOPED_TRACE(shot.name);
        EXPECT_TRUE(shot.expanded && shot.hasDudid);
        EXPECT_EQ(shot.mode, Presentation::Mode::recorder);
        EXPECT_EQ(shot.session->inputDeviceName.get(), "MacBook Pro Microphone");
        // Only the four editing rows open the transcript and a speaker editor.
        EXPECT_EQ(shot.transcriptExpanded, i >= 14 && i <= 17);
        EXPECT_EQ(shot.liveSpeakerEditing.has_value(), i >= 14 && i <= 17);
        EXPECT_EQ(shot.session->hasSystemChannel.get(), i != 5);
        EXPECT_EQ(shot.session->captureScreen.get(), i == 6);
        EXPECT_EQ(shot.session->copiedTranscript.get(), i == 26);
        EXPECT_EQ(shot.hovered, i == 7 || i == 27);
        EXPECT_EQ(shot.session->remedy.get().has_value(), i == 29);
    }

    // The volatile shots differ in their volatile text alone.
    EXPECT_EQ(panelNamed(list, "14-recording-volatile-3").session->volatileText.get(),
              "so the real rule is that anything I have to file");
    EXPECT_EQ(panelNamed(list, "14-recording-volatile-1").session->settledText.get(),
              panelNamed(list, "14-recording-volatile-2").session->settledText.get());
    // The pending phrase follows the labelled sentence after one space.
    const Session& pending = *panelNamed(list, "14-recording-pending").session;
    EXPECT_EQ(pending.settledText.get(), "[speaker 1] " + settledSentence() + " So the rule is that anything I have to file first");
    EXPECT_EQ(settledSentence().size(), 223u);

    // Row 22 gives no levels: the meter's 44 zeros.
    EXPECT_EQ(panelNamed(list, "18-saving").session->levels.get(), std::vector<float>(44, 0.0f));
    // The saved card's path in the store's layout.
    const Session::Phase saved = panelNamed(list, "19-saved").session->phase.get();
    EXPECT_EQ(saved.kind, Kind::saved);
    EXPECT_EQ(saved.path, "~/quill/notes/2026-08-15-1432-kitchen-extension-quote/2026-08-15-1432-kitchen-extension-quote.md");
    const Session& denied = *panelNamed(list, "20-failed-microphone-denied").session;
    EXPECT_EQ(denied.phase.get().message, "Microphone access is turned off for Quillbay.");
    EXPECT_EQ(denied.remedy.get()->kind, Permissions::PermissionKind::microphone);
    EXPECT_NE(panelNamed(list, "21-failed-note-not-written").session->phase.get().message.find("verified.  The audio"),
              std::string::npos);
    EXPECT_EQ(panelNamed(list, "16-recording-no-signal").session->warnings.get().signal,
              "No sound is reaching MacBook Pro Microphone. Check that it is not muted and that it is the input chosen in "
              "System Settings \u2192 Sound.");

    // The menus: of the system channel's first speaker (speaker 2), the right steps.
    using Step = LiveSpeakerEditing::Step;
    const auto& menu = *panelNamed(list, "14d-recording-speaker-menu").liveSpeakerEditing;
    EXPECT_EQ(menu.step, Step::menu);
    EXPECT_EQ(menu.menu.block.slot, "sys:0");
    EXPECT_EQ(menu.menu.number, 2);
    EXPECT_EQ(panelNamed(list, "14e-recording-speaker-move").liveSpeakerEditing->step, Step::moving);
    // Ruan, speaker 2, the third speaker and fourteen more, numbered 4 to 17.
    const auto& many = panelNamed(list, "14e2-recording-speaker-move-many").liveSpeakerEditing->menu;
    ASSERT_EQ(many.speakers.size(), 17u);
    EXPECT_EQ(many.speakers.back().number, 17);
    EXPECT_EQ(panelNamed(list, "14f-recording-speaker-name").liveSpeakerEditing->step, Step::naming);
    EXPECT_FALSE(panelNamed(list, "14f-recording-speaker-name").liveSpeakerEditing->menu.name.has_value());
    EXPECT_TRUE(panelNamed(list, "12c-recording-speech-glow-on").glowWhileRecording);
}

TEST(RenderPanelShots, NoticeRows) {
    const auto list = noticeShots(fullDocument());
    ASSERT_EQ(list.size(), 7u);
    expectDistinctModels(list);
    using NoticeKind = updates::PanelNotice::Kind;
    const NoticeKind expected[] = {NoticeKind::update,     NoticeKind::installing, NoticeKind::installing, NoticeKind::installing,
                                   NoticeKind::installing, NoticeKind::installing, NoticeKind::whatsNew};
    for (std::size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(list[i].name);
        EXPECT_EQ(list[i].panelNotice().kind, expected[i]);
        EXPECT_EQ(list[i].session->phase.get().kind, Kind::idle);
        EXPECT_EQ(list[i].backdrops.size(), i == 0 ? 3u : 2u);
    }
    EXPECT_EQ(list[0].posedUpdateNotice, updateAvailable());
    EXPECT_EQ(list[1].posedInstallStep.fraction, 0.42);
    EXPECT_EQ(list[6].posedWhatsNew->version, "0.6.0");
    // A refusal for a recording while the posed session is idle.
    EXPECT_EQ(list[5].posedInstallStep.kind, updates::UpdateInstallStep::Kind::refused);
    EXPECT_EQ(list[4].posedInstallStep.dmg, "/Users/you/Downloads/Quillbay-0.6.0.dmg");
}

TEST(RenderPanelShots, LibraryRows) {
    const StatusDocument full = fullDocument();
    const StatusDocument empty = document(std::vector<platform::JsonValue>{}, {}, 0, 0, true, "ok");
    const StatusDocument missing = document(std::vector<platform::JsonValue>{}, {}, 0, 0, false, "ok");
    const auto a = libraryShotsA(full, empty, missing), b = libraryShotsB(full);
    // Of group A's twenty, the recognised-speaker and the two video shots wait for their poses.
    ASSERT_EQ(a.size(), 17u);
    ASSERT_EQ(b.size(), 9u);
    expectDistinctModels(a);
    expectDistinctModels(b);
    EXPECT_EQ(a.front().name, "30-library-notes");
    EXPECT_EQ(a.back().name, "39b-library-toast-failed");
    EXPECT_EQ(b.front().name, "40-library-blockers");
    EXPECT_EQ(b.back().name, "54-log-failed");
    for (const auto* group : {&a, &b})
        for (const Shot& shot : *group) {
            SCOPED_TRACE(shot.name);
            EXPECT_EQ(shot.mode, Presentation::Mode::library);
            EXPECT_TRUE(shot.expanded);
            EXPECT_EQ(shot.hasDudid, shot.name != "31-library-notes-nonotch");
            EXPECT_EQ(shot.session->phase.get().kind, Kind::idle);
        }
    const Library& noStore = *panelNamed(a, "35-library-no-store").library;
    EXPECT_FALSE(noStore.document()->store.exists);
    EXPECT_FALSE(panelNamed(a, "36-library-loading").library->document().has_value());
    EXPECT_EQ(panelNamed(a, "32-library-search-hits").library->query(), "kitchen");
    const Library& call = *panelNamed(a, "38c-library-note-detail-call").library;
    EXPECT_EQ(call.screen(), Library::Screen::note);
    EXPECT_EQ(call.posedTranscript()->size(), 407u);
    EXPECT_EQ(panelNamed(b, "41-library-blocker-open").library->openBlocker(), "voice-memos-full-disk-access");
    EXPECT_EQ(panelNamed(b, "44-library-inbox-waiting").library->inboxWaiting(), 3);
    EXPECT_EQ(panelNamed(b, "45b-library-voice-memos-no-access").library->document()->voiceMemos.access, "denied");
    EXPECT_EQ(panelNamed(b, "53-log-running").library->screen(), Library::Screen::log);
    EXPECT_TRUE(panelNamed(b, "53-log-running").library->run().running);
    EXPECT_EQ(panelNamed(b, "54-log-failed").library->run().exitCode, std::optional<std::int32_t>(1));
}

TEST(RenderPanelShots, SettingsRows) {
    const auto list = settingsShots(fullDocument());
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
        EXPECT_EQ(shot.posedScreenRecordingGranted, recorder ? std::optional<bool>(false) : std::nullopt);
        EXPECT_TRUE(shot.expanded);
        EXPECT_TRUE(shot.hasDudid);
        ASSERT_TRUE(shot.settingsPose.has_value());
    }

    // A pose changed for one shot differs from the healthy one in its own fields only, and
    // the next shot starts from the healthy pose again.
    using settings::SettingsPose;
    const SettingsPose healthy = SettingsPose::healthy();
    auto poseOf = [&](std::string_view name) { return *panelNamed(list, name).settingsPose; };
    SettingsPose notchOff = healthy;
    notchOff.dudidVisible = false;
    EXPECT_EQ(poseOf("62b-settings-notch-off"), notchOff);
    SettingsPose notCarried = healthy;
    notCarried.commandLineTool = SettingsPose::CommandLineTool::notCarried;
    EXPECT_EQ(poseOf("68d-settings-command-line-tool-not-carried"), notCarried);
    SettingsPose justGranted = healthy;
    justGranted.screenRecordingJustPrompted = true;
    EXPECT_EQ(poseOf("69b-settings-screen-recording-just-granted"), justGranted);
    SettingsPose installed = healthy;
    installed.menuBarVisible = false;
    installed.commandLineTool = SettingsPose::CommandLineTool::installed;
    EXPECT_EQ(poseOf("68c-settings-command-line-tool-installed"), installed);
    for (const char* name : {"60-settings-blocked", "62-settings-all-clear", "64f-record-screen-not-granted", "66-settings-updates-up-to-date",
                             "66g-settings-updates-failed"})
        EXPECT_EQ(poseOf(name), healthy) << name;
    const auto models = *poseOf("67-settings-models-need-attention").modelStates;
    EXPECT_EQ(models.at(transcription::ModelFeature::enhanced), transcription::ModelState::downloading(0.42));
    EXPECT_EQ(models.at(transcription::ModelFeature::vocabulary).message, "The network connection was lost.");
    EXPECT_EQ(*poseOf("68b-settings-command-line-tool-failed").commandLineToolFailure,
              "/usr/local/bin isn't writable. Run this in Terminal instead:\n"
              "sudo ln -sf \"/Applications/Quillbay.app/Contents/MacOS/quill\" /usr/local/bin/quill");

    // 60 and 61 differ only in the opened blocker and their backdrops.
    const Shot& blocked = panelNamed(list, "60-settings-blocked");
    const Shot& open = panelNamed(list, "61-settings-blocker-open");
    EXPECT_EQ(blocked.library->openBlocker(), std::nullopt);
    EXPECT_EQ(open.library->openBlocker(), std::optional<std::string>("voice-memos-full-disk-access"));
    EXPECT_EQ(blocked.library->document(), open.library->document());
    ASSERT_TRUE(blocked.library->document().has_value());
    EXPECT_EQ(blocked.library->document()->voiceMemos.access, "denied");
    EXPECT_EQ(blocked.backdrops, (std::vector<Backdrop>{Backdrop::light, Backdrop::dark, Backdrop::display}));
    EXPECT_EQ(open.backdrops, std::vector<Backdrop>{Backdrop::dark});
    EXPECT_EQ(panelNamed(list, "68d-settings-command-line-tool-not-carried").library->document()->voiceMemos.access, "missing");

    // The update rows: 66f leaves the checks to the updater, 66b turns them off.
    struct Update {
        const char* name;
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
        EXPECT_EQ(shot.posedUpdateNotice == updateAvailable(), std::string_view(row.name) == "66c-settings-updates-available");
    }
    EXPECT_EQ(panelNamed(list, "66e-settings-updates-installing").posedInstallStep.fraction, 0.62);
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
        const std::size_t row = i + 1;
        EXPECT_EQ(shot.mode, row <= 3 ? Mode::recorder : row <= 10 ? Mode::library : Mode::settings);
        const bool darkOnly = row == 2 || row == 8 || row >= 9;
        const std::vector<Backdrop> backdrops =
            darkOnly ? std::vector<Backdrop>{Backdrop::dark} : std::vector<Backdrop>{Backdrop::light, Backdrop::dark};
        EXPECT_EQ(shot.backdrops, backdrops);
        const std::size_t members = row == 6 ? 1 : (row == 7 || row == 8 || row >= 12) ? 3 : 0;
        EXPECT_EQ(shot.library->aiFolderMembers().size(), members);
        EXPECT_TRUE(shot.expanded && shot.hasDudid);
        EXPECT_EQ(shot.settingsPose, settings::SettingsPose::healthy());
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
    EXPECT_EQ(list[3].library->toast()->text, AskAIWords::copied(std::get<AskAI::Copied>(copied)));
    // Row 3 is saved without words; row 5 poses an empty transcript, not none.
    EXPECT_EQ(list[2].session->phase.get().kind, Kind::saved);
    EXPECT_EQ(list[2].session->phase.get().noteID, kitchen);
    EXPECT_FALSE(list[0].session->settledText.get().empty());
    EXPECT_TRUE(list[2].session->settledText.get().empty());
    ASSERT_TRUE(list[4].library->posedTranscript().has_value());
    EXPECT_TRUE(list[4].library->posedTranscript()->empty());
    EXPECT_EQ(list[1].askAIPose.transcribingNoteIDs, std::set<std::string>{kitchen});
    EXPECT_EQ(list[8].library->toast()->kind, Library::ToastMessage::Kind::failure);
    EXPECT_EQ(list[12].askAIPose.includeMedia, true);
    EXPECT_EQ(list[13].askAIPose.confirmingEmpty, true);
    const auto* refused = std::get_if<AskAI::NotReady>(&list[14].askAIPose.feedback->at("library"));
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->mode.id, "claude-chat");
    EXPECT_EQ(refused->reason.reason, AINotReady::Reason::needsLocalFolderApp);
    // The same rows whatever document is passed: only the libraries read it.
    EXPECT_EQ(panelNames(askAIShots(document(std::vector<platform::JsonValue>{}, {}, 0, 0, true, "ok"))), names);
}

// Every label a reader of the drawn stage hears.
std::vector<std::string> panelHeard(const Shot& shot) {
    const Stage stage = stageFor(shot, Backdrop::dark);
    return testsupport::accessibilityLabels(stage.view(), stage.canvas);
}

bool panelHears(const std::vector<std::string>& labels, std::string_view part) { return testsupport::anyLabelHolds(labels, part); }

TEST(RenderPanelShots, DrawnStagesSayWhatTheShotPoses) {
    const StatusDocument full = fullDocument();
    const auto recorder = recorderStageShots(full);
    const auto speaking = panelHeard(panelNamed(recorder, "12-recording-speech"));
    EXPECT_TRUE(panelHears(speaking, "catch the thought while it is still moving")) << testing::PrintToString(speaking);
    const auto failed = panelHeard(panelNamed(recorder, "22-failed-store-unwritable"));
    EXPECT_TRUE(panelHears(failed, "Cannot write to /Users/you/quill/inbox")) << testing::PrintToString(failed);
    const auto downloading = panelHeard(panelNamed(noticeShots(full), "72-idle-update-downloading"));
    EXPECT_TRUE(panelHears(downloading, "42%")) << testing::PrintToString(downloading);

    // The settings pane is hosted on its tab with the shot's poses.
    const auto settingsList = settingsShots(full);
    const auto upToDate = panelHeard(panelNamed(settingsList, "66-settings-updates-up-to-date"));
    EXPECT_TRUE(panelHears(upToDate, "0.4.2")) << testing::PrintToString(upToDate);
    const auto available = panelHeard(panelNamed(settingsList, "66c-settings-updates-available"));
    EXPECT_TRUE(panelHears(available, "0.6.0")) << testing::PrintToString(available);
    const auto login = panelHeard(panelNamed(settingsList, "68-settings-login-item-failed"));
    EXPECT_TRUE(panelHears(login, "could not add itself to your login items")) << testing::PrintToString(login);

    // The live speaker card, the library tab and the Ask-AI controls.
    const auto menu = panelHeard(panelNamed(recorder, "14d-recording-speaker-menu"));
    EXPECT_TRUE(panelHears(menu, "Name Speaker 2")) << testing::PrintToString(menu);
    const auto empty = document(std::vector<platform::JsonValue>{}, {}, 0, 0, true, "ok");
    const auto libraryA = libraryShotsA(full, empty, document(std::vector<platform::JsonValue>{}, {}, 0, 0, false, "ok"));
    const auto notes = panelHeard(panelNamed(libraryA, "30-library-notes"));
    EXPECT_TRUE(panelHears(notes, "Kitchen extension quote")) << testing::PrintToString(notes);
    const auto toast = panelHeard(panelNamed(libraryA, "39-library-toast-saved"));
    EXPECT_TRUE(panelHears(toast, "Deleted")) << testing::PrintToString(toast);
    const auto log = panelHeard(panelNamed(libraryShotsB(full), "53-log-running"));
    EXPECT_TRUE(panelHears(log, "Import Voice Memos")) << testing::PrintToString(log);
    const auto askAI = askAIShots(full);
    const auto pill = panelHeard(panelNamed(askAI, "19g-saved-ask-ai-copied"));
    EXPECT_TRUE(panelHears(pill, "Claude Code")) << testing::PrintToString(pill);
    const auto section = panelHeard(panelNamed(askAI, "80-settings-use-with-ai"));
    EXPECT_TRUE(panelHears(section, "Your AI app")) << testing::PrintToString(section);

    // The list draws the groups whose screens the panel has, in order, without the rows
    // opening the library's note screen.
    const auto list = shots();
    ASSERT_EQ(list.size(), 28u + 32 + 13 + 18 + 7 + 9 + 12);
    struct Boundary {
        std::size_t at;
        const char* name;
    };
    for (const Boundary& boundary : {Boundary{27, "08-idle-empty-store"}, Boundary{28, "09-requesting-microphone"},
                                     Boundary{59, "22-failed-store-unwritable"}, Boundary{60, "30-library-notes"},
                                     Boundary{72, "39b-library-toast-failed"}, Boundary{73, "60-settings-blocked"},
                                     Boundary{90, "69b-settings-screen-recording-just-granted"},
                                     Boundary{91, "70-idle-update-available"}, Boundary{97, "77-idle-whats-new"},
                                     Boundary{98, "40-library-blockers"}, Boundary{106, "54-log-failed"},
                                     Boundary{107, "19g-saved-ask-ai-copied"}})
        EXPECT_EQ(list[boundary.at].name, boundary.name);
    EXPECT_EQ(list.back().name, "80e-settings-use-with-ai-library-needs-folder-app");
    for (const Shot& shot : list) EXPECT_NE(shot.library->screen(), Library::Screen::note) << shot.name;
}

}  // namespace
}  // namespace quillbay::harness
