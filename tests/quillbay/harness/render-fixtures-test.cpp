/*
 * Pins down the data and geometry that the rendered pictures are built from. Shots are posed from
 * a session phase and a few switches, then asked for their body rectangle and presentation on two
 * simulated displays. Fixtures for notes, levels, voices, AI prompts and images are compared with
 * fixed values, and the status document is also read by a separate JSON reader. The last tests
 * check the shot lists themselves and that posing leaves the user's preferences alone; those tests
 * touch process-wide state, the environment or the standard defaults, and put back what they
 * change.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <set>

#include "platform/defaults/user-defaults.hpp"
#include "platform/folders/folders.hpp"
#include "platform/ui/image.hpp"
#include "quillbay/harness/render-ai-fixtures.hpp"
#include "quillbay/harness/render-fixtures.hpp"
#include "quillbay/harness/render-shot-lists.hpp"
#include "quillbay/harness/render-shot.hpp"
#include "quillbay/library/model/library-model.hpp"
#include "quillbay/recording/model/session.hpp"
#include "quillbay/shell/panel-frames.hpp"
#include "support/support.hpp"
#include "tarnwick/voices/voice-store.hpp"

namespace quillbay::harness {
namespace {

using platform::ui::Rect;

// Sets only what every shot here needs; tests assign the other fields afterwards. The pose is
// turned into a session at once, so later changes to the pose would not reach the shot.
Shot shotPosed(bool hasDudid, bool expanded, SessionPose pose) {
    Shot shot;
    shot.name = "test";
    shot.hasDudid = hasDudid;
    shot.expanded = expanded;
    shot.session = posedSession(pose);
    return shot;
}

// The pose for tests in which the phase is all that matters; other fields keep their defaults
// unless the caller sets them.
SessionPose phasePose(Session::Phase phase) {
    SessionPose pose;
    pose.phase = std::move(phase);
    return pose;
}

// Rectangles have y growing upwards, so a body hangs from a fixed top: 950 + 32, 492 + 490 and 668
// + 314 all give 982 with a housing, and 926 + 26 and 462 + 490 give 952 without.
TEST(RenderShot, BodyRectanglesOnBothSimulatedDisplays) {
    using Mode = Presentation::Mode;
    // The feed is optional because only the settings rows pose it; the others leave it unset.
    struct Case {
        const char* what;
        bool hasDudid;
        bool expanded;
        Session::Phase phase;
        Mode mode = Mode::recorder;
        bool stealth = false;
        std::optional<bool> feed;
        bool hintSeen = true;
        bool transcriptExpanded = false;
        Rect expected;
    };
    // Rows are best read in pairs that differ by one switch. The feed adds 112 to the settings
    // height (378 to 490), the unseen hint adds 64 to the idle recorder (314 to 378), and an
    // expanded transcript adds 111 while recording (387 to 498) but nothing once saved. The
    // recording tab widens the collapsed body from 185 to 301 with the left edge still at 665, so
    // it grows to the right only.
    const Case cases[] = {
        {"collapsed idle, housing", true, false, Session::Phase::idle(), Mode::recorder, false, {}, true, false, {665, 950, 185, 32}},
        {"collapsed saved, housing", true, false, Session::Phase::saved("n", "p"), Mode::recorder, false, {}, true, false,
         {665, 950, 185, 32}},
        {"collapsed recording widens for the tab", true, false, Session::Phase::recording(), Mode::recorder, false, {}, true,
         false, {665, 950, 301, 32}},
        {"collapsed saving shows the tab too", true, false, Session::Phase::saving(), Mode::recorder, false, {}, true, false,
         {665, 950, 301, 32}},
        {"stealth keeps the housing", true, false, Session::Phase::recording(), Mode::recorder, true, {}, true, false,
         {665, 950, 185, 32}},
        {"collapsed without a housing", false, false, Session::Phase::recording(), Mode::recorder, false, {}, true, false,
         {682, 926, 148, 26}},
        {"settings with a feed", true, true, Session::Phase::idle(), Mode::settings, false, true, true, false, {503.5, 492, 508, 490}},
        {"settings with a feed, no housing", false, true, Session::Phase::idle(), Mode::settings, false, true, true, false,
         {521, 462, 470, 490}},
        {"settings without a feed", true, true, Session::Phase::idle(), Mode::settings, false, false, true, false,
         {503.5, 604, 508, 378}},
        {"library", true, true, Session::Phase::idle(), Mode::library, false, {}, true, false, {503.5, 484, 508, 498}},
        {"vocabulary", true, true, Session::Phase::idle(), Mode::vocabulary, false, {}, true, false, {503.5, 484, 508, 498}},
        {"idle recorder", true, true, Session::Phase::idle(), Mode::recorder, false, {}, true, false, {503.5, 668, 508, 314}},
        {"idle recorder, hint unseen", true, true, Session::Phase::idle(), Mode::recorder, false, {}, false, false,
         {503.5, 604, 508, 378}},
        {"recording ignores the hint", true, true, Session::Phase::recording(), Mode::recorder, false, {}, false, false,
         {503.5, 595, 508, 387}},
        {"recording, transcript expanded", true, true, Session::Phase::recording(), Mode::recorder, false, {}, true, true,
         {503.5, 484, 508, 498}},
        {"saved, transcript expanded stays", true, true, Session::Phase::saved("n", "p"), Mode::recorder, false, {}, true, true,
         {503.5, 595, 508, 387}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Shot shot = shotPosed(c.hasDudid, c.expanded, phasePose(c.phase));
        shot.mode = c.mode;
        shot.stealth = c.stealth;
        shot.posedUpdateFeedConfigured = c.feed;
        shot.posedFirstRunHintSeen = c.hintSeen;
        shot.transcriptExpanded = c.transcriptExpanded;
        // Compared exactly, halves included: a width of 508 centred on 757.5 starts at 503.5.
        EXPECT_EQ(shot.bodyRect(simulatedGeometry(c.hasDudid)), c.expected);
    }
}

// The plain heights are 314 for idle and 387 for recording, as in the table above. Added text is
// only required to exceed them, since its height is measured and not fixed.
TEST(RenderShot, MeasuredTextOnlyGrowsTheOpenRecorder) {
    const DudidGeometry geometry = simulatedGeometry(true);
    Shot notice = shotPosed(true, true, phasePose(Session::Phase::idle()));
    notice.posedUpdateNotice = updateAvailable();
    EXPECT_GT(notice.bodyRect(geometry).height, 314);
    // The update offer is still posed, so both are present and the kind shows which one wins.
    notice.posedInstallStep = updates::UpdateInstallStep::downloading(0.42);  // the install step outranks the offer
    EXPECT_EQ(notice.panelNotice().kind, updates::PanelNotice::Kind::installing);

    SessionPose warned = phasePose(Session::Phase::recording());
    warned.signalWarning = "No sound is reaching the microphone.";
    EXPECT_GT(shotPosed(true, true, warned).bodyRect(geometry).height, 387);
    // Present but empty, which must count the same as absent: the height stays at exactly 387.
    SessionPose noted = phasePose(Session::Phase::recording());
    noted.transcriberNote = "";  // an empty line adds nothing
    EXPECT_EQ(shotPosed(true, true, noted).bodyRect(geometry).height, 387);
}

TEST(RenderShot, PresentationCarriesTheShotLaidOutForTheDisplay) {
    for (bool hasDudid : {true, false}) {
        SCOPED_TRACE(hasDudid);
        const DudidGeometry geometry = simulatedGeometry(hasDudid);
        // The presentation places its body relative to this window, so the expected offset is
        // worked out from the same frame.
        const Rect window = PanelFrames::windowFrame(geometry, Motion::preset);

        Shot closed = shotPosed(hasDudid, false, phasePose(Session::Phase::recording()));
        // Stealth on a recording session: the phase alone would show the tab, so this also covers
        // the case where the surface is hidden.
        closed.stealth = true;
        const auto p = closed.presentation(geometry);
        EXPECT_FALSE(p->expanded());
        EXPECT_FALSE(p->surfaceShown());
        EXPECT_TRUE(p->stealth());
        // A closed panel has no content to lay out, while its body keeps a size.
        EXPECT_EQ(p->contentSize(), (platform::ui::Size{0, 0}));
        const Rect body = closed.bodyRect(geometry);
        EXPECT_EQ(p->bodySize(), body.size());
        // The offset runs from the window's middle to the body's middle, not between their left
        // edges.
        EXPECT_DOUBLE_EQ(p->bodyOffsetX(), body.midX() - window.midX());
        EXPECT_EQ(p->dudidHeight(), hasDudid ? 32 : 0);
        EXPECT_EQ(p->dudidHalfWidth(), hasDudid ? 92.5 : 0);

        Shot open = shotPosed(hasDudid, true, phasePose(Session::Phase::idle()));
        open.mode = Presentation::Mode::library;
        // Set although the library tab is showing: the presentation carries the flag whatever the
        // mode.
        open.transcriptExpanded = true;
        const auto q = open.presentation(geometry);
        EXPECT_TRUE(q->expanded() && q->contentShown() && q->surfaceShown() && q->transcriptExpanded());
        EXPECT_EQ(q->mode(), Presentation::Mode::library);
        // Once open, the content fills the whole body.
        EXPECT_EQ(q->contentSize(), open.bodyRect(geometry).size());
    }
    // A ready-made presentation is used as it stands, whatever the body says.
    Shot posed = shotPosed(true, true, phasePose(Session::Phase::idle()));
    posed.posedPresentation = std::make_shared<Presentation>();
    posed.posedPresentation->setBodySize({10, 10});
    // The same object comes back, not a copy, and its 10 by 10 size is not overwritten by the 508
    // by 314 body this shot would otherwise have.
    EXPECT_EQ(posed.presentation(simulatedGeometry(true)), posed.posedPresentation);
    EXPECT_EQ(posed.posedPresentation->bodySize(), (platform::ui::Size{10, 10}));
}

TEST(RenderFixtures, LevelEnvelopesMatchTheirCheckValues) {
    // The expected values have four decimals, so the tolerance is half a unit in the last one.
    // Only as many levels are compared as are listed.
    auto near = [](const std::vector<float>& levels, std::vector<double> start) {
        for (std::size_t i = 0; i < start.size(); ++i) EXPECT_NEAR(levels[i], start[i], 5e-5) << i;
    };
    near(quiet(), {0.0389, 0.0613, 0.0905, 0.1480});
    near(speech(), {0.0736, 0.2201, 0.3110, 0.5716});
    near(loud(), {0.2343, 0.5369, 0.7643, 0.8508});
    // Gives the index of the first highest level, so later equal peaks do not change the answer.
    const auto peak = [](const std::vector<float>& v) { return std::max_element(v.begin(), v.end()) - v.begin(); };
    EXPECT_EQ(peak(quiet()), 17);
    // The quiet peak lies beyond the four values listed above and needs its own check; the speech
    // peak at index 3 is already covered by 0.5716.
    EXPECT_NEAR(quiet()[17], 0.2357, 5e-5);
    EXPECT_EQ(peak(speech()), 3);
    // Exact equality is right here, because a level cut off at the limit is exactly 1. The loud
    // envelope reaches it every eighth level from 11 to 43.
    std::vector<long> clamped;
    for (std::size_t i = 0; i < loud().size(); ++i)
        if (loud()[i] == 1.0f) clamped.push_back(static_cast<long>(i));
    EXPECT_EQ(clamped, (std::vector<long>{11, 19, 27, 35, 43}));
    for (const auto* levels : {&silence(), &quiet(), &speech(), &loud()}) {
        EXPECT_EQ(levels->size(), 44u);
        for (float level : *levels) EXPECT_LE(level, 1.0f);
    }
    // Ties the named fixture to the generator's arguments: the same three numbers must give the
    // same floats, without a tolerance.
    EXPECT_EQ(envelope(7, 0.95, 1.7), speech());  // bit for bit
}

// What python's json makes of the serialised document, against what the library decoded.
TEST(RenderFixtures, PosedDocumentsReadBackAlike) {
    testsupport::TemporaryFolder folder;
    // The tree written to the file and the document decoded below get the same arguments, so both
    // readers describe the same store.
    const auto tree = documentTree(std::nullopt, {fullDiskAccess()}, 258, 4, true, "denied");
    testsupport::writeFile(folder / "full.json", tree.dump());
    const StatusDocument decoded = document(std::nullopt, {fullDiskAccess()}, 258, 4, true, "denied");
    // Z is replaced by an explicit offset because older Python versions do not accept it in
    // fromisoformat. A failed assert ends the script with a nonzero status, which the test reports
    // with the error text.
    const std::string script = R"(
import json, sys, datetime
d = json.load(open(sys.argv[1]))
times = [d["generated"], d["store"]["last_write"]] + [n["captured"] for n in d["notes"]]
parsed = [datetime.datetime.fromisoformat(t.replace("Z", "+00:00")) for t in times]
assert all(t.endswith("Z") and p.utcoffset() == datetime.timedelta(0) for t, p in zip(times, parsed))
gap = (parsed[0] - parsed[1]).total_seconds()
ages = [(parsed[0] - p).total_seconds() for p in parsed[2:]]
print(len(d["notes"]), d["notes_truncated"], d["store"]["note_count"], d["store"]["pending_transcript"],
      len(d["blockers"]), d["blockers"][0]["open_label"], d["voice_memos"]["access"], int(gap),
      sum(1 for n in d["notes"] if "waveform" in n), sum(1 for n in d["notes"] if "video" in n),
      "error" in d["store"], "responsible" in d["environment"], len(times),
      all(b >= a for a, b in zip(ages, ages[1:])))
)";
    const auto python = testsupport::runCommand({testsupport::systemPython(), "-c", script, (folder / "full.json").string()});
    ASSERT_EQ(python.status, 0) << python.error;
    // In order, some of the less plain values: 43200 seconds is the twelve hours between the last
    // write and generation, 11 times are 2 of the document's and 9 of its notes, and the final
    // True means that the notes run from newest to oldest. The two False values show that absent
    // fields are left out, not written as null.
    EXPECT_EQ(python.output, "9 True 258 4 1 Open Full Disk Access denied 43200 5 1 False False 11 True\n");

    ASSERT_EQ(decoded.notes.size(), 9u);
    EXPECT_TRUE(decoded.notesTruncated);
    EXPECT_EQ(decoded.store.noteCount, 258);
    EXPECT_EQ(decoded.store.pendingTranscript, 4);
    // The decoder's side of the same rule: a key missing from the text becomes an empty optional.
    EXPECT_FALSE(decoded.store.error);
    EXPECT_FALSE(decoded.environment.responsible);
    ASSERT_EQ(decoded.blockers.size(), 1u);
    EXPECT_EQ(decoded.blockers[0].steps.size(), 3u);
    EXPECT_EQ(decoded.blockers[0].openLabel, "Open Full Disk Access");
    EXPECT_EQ(decoded.voiceMemos.access, "denied");
    const NoteSummary& first = decoded.notes[0];
    EXPECT_EQ(first.durationSec, 252);
    EXPECT_EQ(first.engine, "apple-speechanalyzer");
    EXPECT_TRUE(first.actionItems.empty());
    EXPECT_TRUE(first.waveform);
    EXPECT_EQ(first.path, "/home/you/quill/notes/" + first.id + "/" + first.id + ".md");
    EXPECT_EQ(decoded.notes[4].engine, "apple-tsrp");
    EXPECT_FALSE(decoded.notes[4].waveform);
    // The video is given relative to the store, unlike the note's own path above, which is
    // absolute.
    EXPECT_EQ(decoded.notes[1].video, "notes/" + decoded.notes[1].id + "/" + decoded.notes[1].id + ".mov");
    EXPECT_EQ(decoded.notes[8].quality, "pending");

    // The notes are passed in this time. Seven notes beside a count of 258 are still not marked as
    // truncated, while the default list above is.
    const StatusDocument broken = document(notesWithBrokenOnes(), {}, 258, 4, true, "ok");
    ASSERT_EQ(broken.notes.size(), 7u);
    EXPECT_FALSE(broken.notesTruncated);
    // A missing text decodes as an empty string and does not reject the document.
    EXPECT_EQ(broken.notes[0].title, "");
    EXPECT_EQ(broken.notes[0].quality, "pending");
    EXPECT_EQ(broken.notes[1].summary, "");
    // The two broken notes come first and the ordinary list follows, so index 2 matches the first
    // default note.
    EXPECT_EQ(broken.notes[2].id, decoded.notes[0].id);

    // An empty list is not the same as no list: nullopt would bring in the default notes.
    const StatusDocument missing = document(std::vector<platform::JsonValue>{}, {}, 0, 0, false, "missing");
    EXPECT_TRUE(missing.notes.empty());
    EXPECT_FALSE(missing.notesTruncated);
    EXPECT_FALSE(missing.store.exists);
    EXPECT_EQ(missing.voiceMemos.access, "missing");
}

TEST(RenderFixtures, ABrokenFixtureThrowsInsteadOfPosingAnEmptyStore) {
    // A note whose title is no text does not decode: the reason, never the empty document.
    auto bad = defaultNotes();
    bad.push_back(platform::JsonValue::object({{"id", platform::JsonValue::string("x")}, {"title", platform::JsonValue::integer(3)}}));
    // Caught by hand instead of with EXPECT_THROW so that the message can be checked too; reaching
    // FAIL means that the bad title was accepted.
    try {
        (void)document(bad, {}, 1, 0, true, "ok");
        FAIL() << "decoded";
    } catch (const FixtureError& error) {
        EXPECT_NE(std::string(error.what()).find("could not be decoded"), std::string::npos) << error.what();
    }
    // JSON has no way to write infinity, so this note cannot become valid text. The failure must
    // surface as the same error type.
    auto infinite = defaultNotes();
    infinite.push_back(platform::JsonValue::object({{"duration_sec", platform::JsonValue::number(INFINITY)}}));
    EXPECT_THROW((void)document(infinite, {}, 1, 0, true, "ok"), FixtureError);
}

TEST(RenderFixtures, LiveRunsIngestRunsAndVoices) {
    // Speaker labels are runs of their own: 0, 3, 6 and 9 open a block, and the runs after each
    // hold its words. Everything from run 8 on is pending.
    const auto numbered = liveSpeakerRuns(std::nullopt, std::nullopt);
    ASSERT_EQ(numbered.size(), 11u);
    EXPECT_EQ(numbered[0].text, "[speaker 1] ");
    EXPECT_EQ(numbered[3].text, "[speaker 2] ");
    EXPECT_EQ(numbered[6].text, "[speaker 3] ");
    for (std::size_t i = 0; i < numbered.size(); ++i) EXPECT_EQ(numbered[i].pending, i >= 8) << i;
    for (std::size_t i : {0u, 3u, 6u}) EXPECT_TRUE(numbered[i].block->settled);
    EXPECT_FALSE(numbered[9].block->settled);
    EXPECT_EQ(*numbered[3].block, liveSpeakerBlock());
    // Naming the first speaker changes both of that speaker's labels, at 0 and 9, and leaves the
    // third speaker numbered.
    const auto named = liveSpeakerRuns("Ruan", std::nullopt);
    EXPECT_EQ(named[0].text, "[Ruan] ");
    EXPECT_EQ(named[9].text, "[Ruan] ");
    EXPECT_EQ(named[6].text, "[speaker 3] ");

    // The argument counts from zero and the label from one, so 3 reads as speaker 4 while the slot
    // stays sys:3. The leading blank line sets the block apart from the transcript it is appended
    // to.
    const auto extra = extraSpeakerRuns(3);
    ASSERT_EQ(extra.size(), 2u);
    EXPECT_EQ(extra[0].text, "\n\n[speaker 4] ");
    EXPECT_EQ(extra[0].block->slot, "sys:3");
    EXPECT_EQ(extra[0].block->start, 103);
    EXPECT_EQ(extra[0].block->end, 104);
    EXPECT_EQ(extra[1].text, "Yes.");

    const Library::RunState failed = failedIngest(), running = runningIngest();
    EXPECT_EQ(failed.exitCode, 1);
    // A failed run ends with a system line that repeats its exit code; a run still going has no
    // code at all.
    EXPECT_EQ(failed.lines.back().text, "exited 1");
    EXPECT_EQ(failed.lines.back().stream, Library::LogLine::Stream::system);
    EXPECT_FALSE(running.exitCode);
    EXPECT_TRUE(running.running);
    EXPECT_EQ(running.lines[4].text, "  wrote  2026-08-14-1705-standup-notes");
    EXPECT_NE(runningIngest().lines[0].id, running.lines[0].id);  // fresh lines on every use

    // The first note given becomes the lead and the members keep the order given, but the notes
    // are sorted. The id joins the lead's note and speaker, here b and 4.
    const auto voice = unknownVoice({"b", "c", "a"}, 4, 190);
    EXPECT_EQ(voice.lead, (tarnwick::VoiceRef{"b", 4}));
    EXPECT_EQ(voice.members.size(), 3u);
    EXPECT_EQ(voice.members[2].note, "a");
    EXPECT_EQ(voice.notes, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(voice.id(), "b#4");

    EXPECT_EQ(updateAvailable().version, "0.6.0");
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(updateAvailable().url.rfind("https://", 0), 0u);
    EXPECT_NE(updateAvailable().url.find("/downloads/Quillbay-0.6.0.dmg"), std::string::npos);
}

TEST(RenderFixtures, PosterFrameIsTheMockWindowOnTheFlatBackground) {
    const auto frame = posterFrame();
    // Fatal, because the frame is dereferenced throughout the rest of the test.
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width(), 640);
    EXPECT_EQ(frame->height(), 416);
    auto near = [](platform::ui::Color c, double r, double g, double b) {
        EXPECT_NEAR(c.red, r, 0.01);
        EXPECT_NEAR(c.green, g, 0.01);
        EXPECT_NEAR(c.blue, b, 0.01);
    };
    near(frame->pixel(2, 2), 0.42, 0.52, 0.68);  // no wallpaper in the test's folder
    // The mirror of the first sample: 2 pixels in from the last column, 639, and the last row,
    // 415.
    near(frame->pixel(637, 413), 0.42, 0.52, 0.68);
    // Rows count from the top in the image and from the bottom in the drawing, so a height is
    // subtracted from 416: the close light at 355 is sampled in row 61.
    near(frame->pixel(320, 416 - 200), 0.98, 0.98, 0.98);   // the window's body
    near(frame->pixel(93, 416 - 355), 1, 0.37, 0.34);       // the close light (y up in the table)
    near(frame->pixel(489, 416 - 87), 0.15, 0.15, 0.15);    // the footer button
}

TEST(RenderFixtures, AIFixturesPoseTheKitchenNote) {
    EXPECT_EQ(aiStoreRoot(), "/home/you/quill");
    EXPECT_EQ(aiCatalogue(), AIApp::catalogue());
    const auto prompt = copiedPrompt("claude-code");
    EXPECT_EQ(prompt.mode.name, "Claude Code");
    // std::get throws if the copied kind is another one, so this line checks the kind as well as
    // the folder. The trailing slash is part of the expected text.
    EXPECT_EQ(std::get<AskAI::Copied::Prompt>(prompt.kind).folder.string(),
              "/home/you/quill/notes/2026-08-15-1432-kitchen-extension-quote/");
    const auto words = copiedTranscript("other");
    EXPECT_EQ(words.mode.name, "Another AI app");
    EXPECT_EQ(std::get<AskAI::Copied::Transcript>(words.kind).file->string(),
              "/home/you/quill/notes/2026-08-15-1432-kitchen-extension-quote/2026-08-15-1432-kitchen-extension-quote.txt");
    // The legacy transcript lies directly in raw, without a folder of its own, unlike the one
    // above.
    EXPECT_EQ(std::get<AskAI::Copied::Transcript>(copiedLegacyTranscript("other").kind).file->string(),
              "/home/you/quill/raw/2026-06-02-0915-supplier-call.txt");
    // An id outside the catalogue is not an error: it serves as its own name, with paste-only
    // access and no steps.
    const auto unknown = copiedPrompt("no-such-mode");
    EXPECT_EQ(unknown.mode.name, "no-such-mode");
    EXPECT_EQ(unknown.mode.access, AIAccess::pasteOnly);
    EXPECT_TRUE(unknown.mode.steps.empty());

    EXPECT_TRUE(installedApps({}).empty());
    // The repeated id collapses into one entry, and an id that stands for no known app still gets
    // an entry with an icon, so three ids give two apps.
    const auto apps = installedApps({"claude", "claude", "zzz"});
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_EQ(apps.at("claude").url, "/Applications/claude.app");
    for (const auto& [id, app] : apps) {
        ASSERT_TRUE(app.icon) << id;
        EXPECT_EQ(app.icon->width(), 160);
        EXPECT_EQ(app.icon->height(), 160);
        // The cream tile in the middle, clear in the corner.
        EXPECT_LT(app.icon->pixel(2, 2).alpha, 0.05);
        EXPECT_GT(app.icon->pixel(80, 20).alpha, 0.95);
    }
}

// Expected properties are tied to positions in the lists, so inserting or moving a shot means
// updating the indices here.
TEST(RenderShotLists, SmallListsHoldTheirRows) {
    const auto onboarding = onboardingShots();
    ASSERT_EQ(onboarding.size(), 18u);
    std::set<std::string> names;
    for (std::size_t i = 0; i < onboarding.size(); ++i) {
        const auto& shot = onboarding[i];
        names.insert(shot.name);
        // Shots 1 and 17 are the two posed without a housing. The colour scheme and the wait for
        // screen recording go together, on shots 8 to 11 only.
        EXPECT_EQ(shot.hasDudid, i != 1 && i != 17) << shot.name;
        EXPECT_EQ(shot.colorScheme.has_value(), i >= 8 && i <= 11) << shot.name;
        EXPECT_EQ(shot.awaitingScreenRecording, i >= 8 && i <= 11) << shot.name;
    }
    // The set drops repeated names, so a full count means that no two shots share one.
    EXPECT_EQ(names.size(), 18u);
    EXPECT_EQ(onboarding[15].name, "onboarding-preferences-login-failed");
    EXPECT_TRUE(onboarding[15].posedLoginFailure);

    const auto tiles = logoTileShots();
    ASSERT_EQ(tiles.size(), 5u);
    // Comparing two conditions makes this work both ways: light tiles have no margin, and the
    // others must have one.
    for (const auto& tile : tiles) EXPECT_EQ(tile.margin == 0, tile.appearance == LogoTile::Appearance::light) << tile.name;
    // The side is in points, so the picture is 256 pixels wide once scaled.
    EXPECT_EQ(tiles[4].side * tiles[4].scale, 256);
    EXPECT_EQ(identityShots().size(), 5u);
    EXPECT_EQ(identityShots()[1].toFix, 2);
    EXPECT_EQ(identityShots()[4].pose.version.kind, AppIdentityPose::Version::Kind::unbundled);
    EXPECT_EQ(menuBarIconShots().size(), 3u);
}

TEST(RenderShotLists, PanelListPosesEveryShotAlone) {
    // Built twice and both kept alive, so addresses can be compared between the calls as well as
    // within each list.
    const auto first = shots(), second = shots();
    ASSERT_EQ(first.size(), second.size());
    // Fatal, as index 27 is read below.
    ASSERT_GE(first.size(), 28u);
    EXPECT_EQ(first.front().name, "01-collapsed-notch-idle");
    EXPECT_EQ(first[14].name, "02e-collapsed-notch-recording-glow");  // after "04d-...", not in name order
    EXPECT_EQ(first[19].name, "05f-idle-preparing-models");
    EXPECT_EQ(first[27].name, "08-idle-empty-store");
    std::set<std::string> names;
    std::set<const void*> objects;
    for (std::size_t i = 0; i < first.size(); ++i) {
        names.insert(first[i].name);
        EXPECT_EQ(first[i].name, second[i].name);
        // Addresses tell whether shots share an object. A shared session would let a change made
        // for one picture show up in another.
        objects.insert(first[i].session.get());
        objects.insert(first[i].library.get());
        objects.insert(second[i].session.get());
        objects.insert(second[i].library.get());
    }
    EXPECT_EQ(names.size(), first.size());
    // A session and a library for each shot in each of the two lists: with 28 shots that would be
    // 112 different addresses.
    EXPECT_EQ(objects.size(), 4 * first.size());
    // The result is dereferenced without a check, so the name must be one that is in the list.
    auto named = [&](std::string_view name) -> const Shot& {
        return *std::find_if(first.begin(), first.end(), [&](const Shot& s) { return s.name == name; });
    };
    EXPECT_EQ(named("05f-idle-preparing-models").backdrops, (std::vector<Backdrop>{Backdrop::dark}));
    // The picture of models still preparing must rest on a session that really is held back for
    // that reason.
    EXPECT_EQ(named("05f-idle-preparing-models").session->recordBlock(), RecordGate::modelsLoading());
    EXPECT_TRUE(named("05c-idle-record-screen").session->captureScreen.get());
    EXPECT_TRUE(named("02g-collapsed-notch-recording-stealth").stealth);
    // 99 minutes and 59 seconds, the longest time that fits in two digits each.
    EXPECT_EQ(named("02b-collapsed-notch-recording-long").session->elapsed.get(), 5999);
    EXPECT_EQ(named("02-collapsed-notch-recording").session->levels.get(), speech());
    EXPECT_EQ(named("07-idle-blocked").library->document()->blockers.size(), 1u);
    EXPECT_TRUE(named("08-idle-empty-store").library->document()->notes.empty());
    EXPECT_EQ(named("05-idle").library->document()->notes.size(), 9u);
}

// Posing recording sessions must leave the user's preferences as they were.
TEST(RenderShotLists, PosingARecordingLeavesTheRealDefaultsAlone) {
    testsupport::TemporaryFolder config;
    const char* before = std::getenv("XDG_CONFIG_HOME");
    // Copied into a string before setenv runs, since the pointer from getenv may not outlive a
    // change. Empty means the variable was not set, which is restored by unsetting it and not by
    // giving it an empty value.
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    // Opened after the variable points at the temporary folder, so the file it writes lies there
    // and not among the user's settings.
    const auto domain = platform::UserDefaults::persistent("quillbay");
    domain->setString("kept", "as it was");
    // Forces the value to disk, so there is a file whose bytes can be compared later.
    domain->synchronize();
    const auto file = *domain->file();
    const std::string bytes = testsupport::readFile(file);
    const auto standardBefore = platform::UserDefaults::standard()->boolean("com.tarnwick.dudid.firstRunHintSeen");

    // Sessions are posed on defaults that have no file behind them, which is why recording cannot
    // write to the user's.
    EXPECT_FALSE(posedSessionEffects().defaults->file());
    const auto list = shots();
    // Makes sure that the list did pose a recording; otherwise the comparisons below would prove
    // nothing.
    EXPECT_TRUE(std::any_of(list.begin(), list.end(),
                            [](const Shot& s) { return s.session->phase.get().kind == Session::Phase::Kind::recording; }));

    EXPECT_EQ(testsupport::readFile(file), bytes);
    EXPECT_EQ(platform::UserDefaults::standard()->boolean("com.tarnwick.dudid.firstRunHintSeen"), standardBefore);
    if (saved) {
        ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
}


// A library posed without people still shows a people section: its recognition switch must
// come from the library's own defaults, never from the user's preferences.
TEST(RenderFixtures, APosedLibraryReadsTheRecognitionSwitchFromItsOwnDefaults) {
    const std::string key(tarnwick::VoiceSettings::enabledKey);
    const auto standard = platform::UserDefaults::standard();
    // Kept so that the last line can put it back: the standard defaults are shared by every test
    // in the process.
    const std::optional<platform::JsonValue> before = standard->object(key);
    // An overlay, never written: the user's file stays as it is.
    standard->pose(key, platform::JsonValue::boolean(true));
    // The overlay has to be visible first. If it were not, the check for false below would pass
    // for the wrong reason.
    ASSERT_TRUE(tarnwick::VoiceSettings::isEnabled(*standard));

    // The standard defaults say true at this point, so false can only come from the library's own.
    EXPECT_FALSE(posedLibrary(LibraryPose{})->people().enabled());

    // Both values are tried, so a switch stuck at either one fails.
    for (const bool on : {false, true}) {
        LibraryEffects effects = LibraryEffects::live();
        // Only the defaults are replaced among the live effects, with a new in-memory domain each
        // time round. The value is set before the library is built on it.
        effects.defaults = platform::UserDefaults::volatileDomain();
        effects.defaults->setBool(key, on);
        const auto library = libraryInPose(LibraryPose{}, QuillStore{"/home/you/quill"}, std::move(effects));
        EXPECT_EQ(library->people().enabled(), on);
    }

    // Puts the earlier value back as an overlay; if the key had none, the overlay reads false.
    standard->pose(key, before.value_or(platform::JsonValue::boolean(false)));
}

}  // namespace
}  // namespace quillbay::harness
