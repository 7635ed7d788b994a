/*
 * Drives the permission logic with scripted answers instead of the real desktop. Scripted::install
 * hands Permissions a set of effects that read and record into the Scripted object, and its
 * destructor takes them away again. Tests set fields, call Permissions, then look at the asks,
 * opened links and noted defaults. The answer to a screen recording request comes back through the
 * main queue, so a test has to run that queue to see its outcome. The last test uses no script and
 * asks a sound server and an X display directly.
 */
#include "quillbay/program/permissions.hpp"

#include <atomic>
#include <future>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/capture/screen-grabber.hpp"
#include "platform/defaults/user-defaults.hpp"
#include "quillbay/harness/perf-harness.hpp"
#include "support/environment.hpp"
#include "support/pulse-server.hpp"

namespace quillbay {
namespace {

using Permissions::Access;
using Permissions::PermissionKind;
using quillbay::ScreenRecordingRecovery::Action;

// Scripted answers and a record of what the permissions did.
struct Scripted {
    Access microphone = Access::notDetermined;
    // What the microphone reads as once it has been asked for.
    Access afterAsking = Access::granted;
    bool screenHeld = false;
    int microphoneAsks = 0;
    // Atomic because the request runs off the calling thread: openScreenRecordingSettings returns
    // while the effect is still waiting for its answer.
    std::atomic<int> screenAsks = 0;
    std::vector<std::string> opened;
    // The value of QUILLBAY_NO_PROMPT; none means unset, which is not the same as empty.
    std::optional<std::string> noPrompt;
    std::optional<std::string> bundleID;
    Permissions::CodeSigning signing{quillbay::CodeSigningKind::developerID, "identifier \"com.tarnwick.dudid\""};
    // Shared, so that get can be called more than once.
    std::shared_future<bool> screenAnswer;
    int relaunches = 0;
    std::shared_ptr<platform::UserDefaults> defaults = platform::UserDefaults::volatileDomain();
    std::shared_ptr<platform::DefaultsStore> store;  // what the permissions write through; none: the defaults
    platform::MainQueue mainQueue;
    // Empty unless a test sets it, and then the microphone's settings open as a link.
    std::function<void()> openSoundSettings;
    std::optional<std::string> soundSettingsName;

    // Refuses at once by default, so a test that gives no answer of its own does not block in get.
    Scripted() {
        std::promise<bool> immediate;
        immediate.set_value(false);
        screenAnswer = immediate.get_future().share();
    }

    // The lambdas hold a pointer to this object, so it must stay in place while installed, and a
    // field they read can still be changed afterwards. openSoundSettings, store and defaults are
    // copied here instead and have to be set before this call.
    void install() {
        Permissions::Effects effects;
        effects.microphone = [this] { return microphone; };
        effects.speech = [] { return Access::granted; };
        effects.screenRecordingHeld = [this] { return screenHeld; };
        // Counts the ask and then switches the answer, so the next reading of the microphone shows
        // the outcome.
        effects.askForMicrophone = [this] { ++microphoneAsks, microphone = afterAsking; };
        // Counted before the wait, so the ask shows up even while the answer is pending.
        effects.askForScreenRecording = [this] { ++screenAsks; return screenAnswer.get(); };
        effects.openURL = [this](const std::string& url) { opened.push_back(url); };
        effects.openSoundSettings = openSoundSettings;
        effects.soundSettingsName = [this] { return soundSettingsName; };
        effects.bundleIdentifier = [this] { return bundleID; };
        effects.codeSigning = [this] { return signing; };
        effects.relaunch = [this] { ++relaunches; };
        effects.environment = [this](const char* name) {
            // Any other name reads as unset, which keeps the machine's real environment out of the
            // tests.
            return std::string(name) == "QUILLBAY_NO_PROMPT" ? noPrompt : std::nullopt;
        };
        effects.defaults = store;
        if (!store) effects.defaults = defaults;
        effects.mainQueue = &mainQueue;
        Permissions::useEffects(std::move(effects));
    }
    // Without this, the effects would outlive the object their lambdas point to, and the next call
    // would reach a destroyed one.
    ~Scripted() { Permissions::useEffects(std::nullopt); }
};

const std::string screenPane = "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";

TEST(Permissions, PromptingAndTheMicrophone) {
    struct Case {
        std::optional<std::string> value;
        bool allowed;
    };
    // Only the exact text 1 turns prompting off. The word true, an empty value and a 1 followed by
    // a space all leave it on.
    const Case cases[] = {{std::nullopt, true}, {"1", false}, {"0", true}, {"true", true}, {"", true}, {"1 ", true}};
    for (const Case& c : cases) {
        Scripted scripted;
        scripted.noPrompt = c.value;
        scripted.install();
        EXPECT_EQ(Permissions::promptingAllowed(), c.allowed) << c.value.value_or("(unset)");
        // With prompting allowed, the ask moves the answer from notDetermined to granted;
        // otherwise it stays undecided and nobody is asked.
        EXPECT_EQ(Permissions::requestMicrophone(), c.allowed ? Access::granted : Access::notDetermined);
        EXPECT_EQ(scripted.microphoneAsks, c.allowed ? 1 : 0);
    }
    Scripted denied;
    denied.microphone = Access::denied;
    denied.install();
    // Prompting is allowed here, yet a refusal is final: it is returned as it is, without another
    // ask.
    EXPECT_EQ(Permissions::requestMicrophone(), Access::denied);
    EXPECT_EQ(denied.microphoneAsks, 0);
    // The refresh returns what it read and also keeps it for the lastKnown getters below.
    const auto known = Permissions::refreshLastKnown();
    EXPECT_EQ(known.microphone, Access::denied);
    EXPECT_EQ(Permissions::lastKnownMicrophone(), Access::denied);
    EXPECT_EQ(Permissions::lastKnownSpeech(), Access::granted);
}

// A refused microphone's remedy names the sound server and the desktop's sound settings,
// or what to install without any; speech recognition asks for no grant, so it has none.
TEST(Permissions, RemediesAndPanes) {
    struct Case {
        std::optional<std::string> soundSettings;
        std::string microphone;
    };
    const Case cases[] = {
        {"GNOME Settings \u2192 Sound",
         "The sound server (PipeWire or PulseAudio) refused Quillbay the microphone. Allow it and choose the input in GNOME "
         "Settings \u2192 Sound, then start the app again."},
        {std::nullopt,
         "The sound server (PipeWire or PulseAudio) refused Quillbay the microphone. No sound settings app is installed: "
         "install pavucontrol (or your desktop's sound settings), allow the microphone there, then start the app again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.soundSettings.value_or("none"));
        Scripted scripted;
        scripted.soundSettingsName = c.soundSettings;
        scripted.install();
        for (Access access : {Access::denied, Access::restricted}) {
            EXPECT_EQ(Permissions::remedy(PermissionKind::microphone, access), c.microphone);
            EXPECT_FALSE(Permissions::remedy(PermissionKind::speech, access));
        }
        for (Access access : {Access::granted, Access::notDetermined}) {
            EXPECT_FALSE(Permissions::remedy(PermissionKind::microphone, access));
            EXPECT_FALSE(Permissions::remedy(PermissionKind::speech, access));
        }
    }
    EXPECT_EQ(Permissions::rawValue(Access::notDetermined), "not-determined");

    Scripted scripted;
    scripted.install();
    Permissions::openSettings(PermissionKind::microphone);
    Permissions::openSettings(PermissionKind::speech);
    Permissions::openAccessibilitySettings();
    // No sound settings opener was installed, so all three calls end up as links, in call order.
    EXPECT_EQ(scripted.opened,
              (std::vector<std::string>{"x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone",
                                        "x-apple.systempreferences:com.apple.preference.security?Privacy_SpeechRecognition",
                                        "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"}));

    // Where the desktop has sound settings, the microphone's button opens them, never a link.
    Scripted desktop;
    int soundSettings = 0;
    desktop.openSoundSettings = [&] { ++soundSettings; };
    // Replaces the first script's effects, so from here on opened links are recorded in desktop.
    desktop.install();
    Permissions::openSettings(PermissionKind::microphone);
    EXPECT_EQ(soundSettings, 1);
    EXPECT_TRUE(desktop.opened.empty());
}

TEST(Permissions, WithoutABundleIdentifierScreenRecordingOnlyOpensThePane) {
    // None of these passes as a bundle identifier: one is missing, one has no dot and one contains
    // an underscore. The recovery can then only open the pane, without asking or noting an ask.
    for (std::optional<std::string> identifier : {std::optional<std::string>(), std::optional<std::string>("dudid"),
                                                  std::optional<std::string>("com.tarnwick_dudid.app")}) {
        Scripted scripted;
        scripted.bundleID = identifier;
        scripted.install();
        EXPECT_EQ(Permissions::screenRecordingRecoveryAction(), Action::openSettings);
        Permissions::openScreenRecordingSettings();
        EXPECT_EQ(scripted.opened, (std::vector<std::string>{screenPane}));
        EXPECT_EQ(scripted.screenAsks, 0);
        EXPECT_FALSE(scripted.defaults->boolean(Permissions::askedKey));
    }
    Scripted noPrompt;
    // This identifier is good enough for an ask in the next test, so the refusal to prompt alone
    // leads to the pane here.
    noPrompt.bundleID = "com.tarnwick.dudid";
    noPrompt.noPrompt = "1";
    noPrompt.install();
    EXPECT_EQ(Permissions::screenRecordingRecoveryAction(), Action::openSettings);
}

TEST(Permissions, AScreenRecordingRequestInFlightIsAskedOnce) {
    Scripted scripted;
    scripted.bundleID = "com.tarnwick.dudid";
    std::promise<bool> answer;
    // Left unanswered for now, which keeps the request in flight until set_value further down.
    scripted.screenAnswer = answer.get_future().share();
    scripted.install();
    EXPECT_EQ(Permissions::screenRecordingRecoveryAction(), Action::ask);
    Permissions::openScreenRecordingSettings();
    // The ask is noted as soon as it is made, with no grant, before any answer has come.
    EXPECT_EQ(scripted.defaults->boolean(Permissions::askedKey), true);
    EXPECT_EQ(scripted.defaults->boolean(Permissions::lastGrantedKey), false);
    EXPECT_TRUE(Permissions::screenRecordingJustPrompted());
    // Taking the note away makes a second ask visible: if the next call asked again, the key would
    // be back.
    scripted.defaults->remove(Permissions::askedKey);
    Permissions::openScreenRecordingSettings();  // in flight: nothing
    EXPECT_FALSE(scripted.defaults->boolean(Permissions::askedKey));
    EXPECT_TRUE(scripted.opened.empty());

    answer.set_value(false);  // at once, so no dialog was shown: the pane opens
    // The pane is opened from the main queue, so nothing shows until it runs; 10 bounds the wait.
    ASSERT_TRUE(scripted.mainQueue.runUntil([&] { return !scripted.opened.empty(); }, 10));
    // Two calls were made, but only the first one reached the effect.
    EXPECT_EQ(scripted.screenAsks, 1);
    EXPECT_EQ(scripted.opened, (std::vector<std::string>{screenPane}));
    EXPECT_EQ(scripted.relaunches, 0);
    // Asked this launch: the next request opens the pane.
    EXPECT_EQ(Permissions::screenRecordingRecoveryAction(), Action::openSettings);
}

TEST(Permissions, AGrantIsNotedWithTheSigningIdentity) {
    Scripted scripted;
    scripted.install();
    Permissions::refreshLastKnown();
    EXPECT_EQ(Permissions::lastKnownScreenRecording(), false);
    // Without a grant no identity is noted; it appears only after the refresh that finds the
    // screen held.
    EXPECT_FALSE(scripted.defaults->string(Permissions::grantIdentityKey));
    scripted.screenHeld = true;
    Permissions::refreshLastKnown();
    EXPECT_EQ(Permissions::lastKnownScreenRecording(), true);
    EXPECT_EQ(scripted.defaults->string(Permissions::grantIdentityKey), scripted.signing.identity);
}

// The performance run notes the grant where reads see it but nothing is saved.
TEST(Permissions, APosedGrantNoteLeavesTheSavedDefaultsAlone) {
    Scripted scripted;
    testsupport::TemporaryFolder folder;
    scripted.defaults = platform::UserDefaults::atFile(folder / "quillbay.json");
    scripted.defaults->setString("kept", "as it was");
    // Taken after a value was set, so the comparison below is with a file that has contents.
    const std::string saved = testsupport::readFile(folder / "quillbay.json");
    scripted.screenHeld = true;
    // The permissions write through this wrapper while the test reads the wrapped defaults
    // directly. The note must be visible there and still be absent from the file.
    scripted.store = std::make_shared<PerfHarness::PosingDefaults>(scripted.defaults);
    scripted.install();
    Permissions::refreshLastKnown();
    EXPECT_EQ(Permissions::lastKnownScreenRecording(), true);
    EXPECT_EQ(scripted.defaults->string(Permissions::grantIdentityKey), scripted.signing.identity);
    EXPECT_EQ(testsupport::readFile(folder / "quillbay.json"), saved);
    // A second reader starts from the file, so it cannot see a value that exists only in the first
    // one's memory.
    EXPECT_EQ(platform::UserDefaults::atFile(folder / "quillbay.json")->string(Permissions::grantIdentityKey), std::nullopt);
}

// A real start saves the grant: another reader of the domain's file finds it.
TEST(Permissions, AGrantNoteIsSavedInTheDomainsFile) {
    Scripted scripted;
    testsupport::TemporaryFolder folder;
    scripted.defaults = platform::UserDefaults::atFile(folder / "quillbay.json");
    scripted.defaults->setString("kept", "as it was");
    scripted.screenHeld = true;
    scripted.install();
    Permissions::refreshLastKnown();
    const auto reread = platform::UserDefaults::atFile(folder / "quillbay.json");
    EXPECT_EQ(reread->string(Permissions::grantIdentityKey), scripted.signing.identity);
    // Saving the grant must keep the keys that were already in the file.
    EXPECT_EQ(reread->string("kept"), "as it was");
}

TEST(Permissions, LinuxAnswers) {
    {
        testsupport::PulseServer pulse;
        // A sound server that answers is enough to count as granted.
        EXPECT_EQ(Permissions::microphoneAccess(*platform::makeLiveSoundServer(pulse.address())), Access::granted);
    }
    testsupport::TemporaryFolder folder;
    // Nothing listens at this path in the new folder. A server that cannot be reached leaves the
    // question open and is not taken for a refusal.
    EXPECT_EQ(Permissions::microphoneAccess(*platform::makeLiveSoundServer("unix:" + (folder / "native").string())),
              Access::notDetermined);
    {
        // Picks a display from 9000 to 9499 that is unlikely to exist: process 1234 gives 1234 %
        // 500 = 234, so :9234. The screen must then be reported as unreadable.
        testsupport::ScopedEnvironmentVariable display("DISPLAY", ":" + std::to_string(9000 + ::getpid() % 500));
        EXPECT_FALSE(platform::x11ScreenIsReadable());
    }
}

}  // namespace
}  // namespace quillbay
