/*
 * Builds the settings pane from top to bottom: identity header, blocker cards, the recording,
 * dictation, AI, general and storage sections, and a closing line. SettingsView::body reads the
 * library, the effects and the stored flags, gathers its state handles in a Pane and passes that
 * to the section builders. Actions run after the build, so they capture copies of the Pane or of
 * single handles, then update the state together with the preference or effect behind it.
 * SettingsEffects carries the outside work, and its live() fills in the system's own.
 */
#include "quillbay/settings/view/settings-view.hpp"

#include <limits>
#include <vector>

#include "platform/concurrency/main-queue.hpp"
#include "platform/defaults/user-defaults.hpp"
#include "platform/folders/folders.hpp"
#include "platform/ui/alert.hpp"
#include "platform/ui/announcer.hpp"
#include "platform/ui/pasteboard.hpp"
#include "platform/ui/state.hpp"
#include "platform/unicode/unicode.hpp"
#include "quillbay/design/accent-badge.hpp"
#include "quillbay/design/app-identity-header.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/key-names.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "quillbay/design/pill-button.hpp"
#include "quillbay/design/progress-bar.hpp"
#include "quillbay/design/type-scale.hpp"
#include "quillbay/program/input-trust.hpp"
#include "quillbay/program/perf-probe.hpp"
#include "quillbay/library/view/blocker-card.hpp"
#include "quillbay/library/model/library-model.hpp"
#include "quillbay/design/row-stack.hpp"
#include "quillbay/program/preference-flags.hpp"
#include "quillbay/design/settings-blocks.hpp"
#include "quillbay/settings/model/settings-texts.hpp"
#include "quillbay/settings/view/glow-preference-row.hpp"
#include "version/build-version.hpp"
#include "quillbay/settings/model/system-facts.hpp"
#include "quillbay/settings/view/use-with-ai-section.hpp"
#include "quillbay/program/build-stamp.hpp"
#include "quillbay/program/login-item.hpp"
#include "updates/panel-notice.hpp"

namespace quillbay::settings {

using namespace platform::ui;
using transcription::ModelFeature;
using updates::UpdateInstallStep;

namespace {

// Becomes true after the first confirmed hiding of the menu bar item; setMenuBarVisible asks no
// more once it is set.
constexpr const char* menuBarHiddenConfirmedKey = "com.tarnwick.dudid.menuBarHiddenConfirmed";

// A titled section: the header, its cards and the footnote when it has one.
View titled(const char* title, std::vector<View> cards, const char* footnote = nullptr) {
    // The footnote is optional: with a null pointer the stack ends at the last card, with no empty
    // line after it.
    std::vector<View> items{SectionHeader{title}};
    for (auto& card : cards) items.push_back(std::move(card));
    if (footnote) items.push_back(View(Caption{footnote, Ink::tertiary}).padding(EdgeInsets{0, 8, 0, 8}));
    return VStack(std::move(items), HorizontalAlignment::leading, 6);
}

// Follows the dictation switch's key wherever it is written; kept for the pane's life.
struct FlagWatch {
    // SettingsView::body has to fill this before the sections are built, because the dictation
    // switch writes through it without a null test.
    std::unique_ptr<WatchedFlag> flag;
};

// Clears the "copied" mark of the notes path. It is empty until the first copy, and every Pane
// copy points to the same holder, so one timer serves all presses.
struct ToolTimer {
    std::unique_ptr<platform::MainQueueTimer> timer;
};

// What one build of the pane reads and the handles of the state it keeps; actions hold
// copies of it, so it owns everything it refers to.
// The blocker card last opened, and how many times one was opened: each opening asks once.
struct OpenedBlocker {
    std::optional<std::string> id;
    unsigned long serial = 0;
};

// Copies are cheap in meaning as well as in use: the state handles and shared pointers in a copy
// refer to the same values, so an action that writes through its copy changes what the next build
// reads. The view inside also shares ownership of the library and the effects, which keeps the
// references below valid while an action holds the Pane.
struct Pane {
    SettingsView view;
    bool offscreen = false;
    State<std::optional<std::string>> loginItemFailure;
    State<bool> menuBarVisible;
    State<bool> dudidVisible;
    State<bool> stealthMode;
    State<bool> updateChecksOn;
    State<std::optional<std::string>> commandLineToolFailure;
    State<bool> commandLineToolJustInstalled;
    State<bool> notesPathCopied;
    State<bool> modelsChecked;
    State<bool> dictationEnabled;
    std::shared_ptr<FlagWatch> dictationFlag;
    std::shared_ptr<ToolTimer> copiedTimer;

    // These three dereference without a test, so the view must come with a library, effects and
    // defaults; only the members inside the effects may be absent.
    const SettingsEffects& effects() const { return *view.effects; }
    Library& library() const { return *view.library; }
    platform::UserDefaults& defaults() const { return *view.effects->defaults; }
};

// Current facts and last known values are gathered separately and weighed by Grants::of. Without a
// facts object the current fields keep their initial values, and the last known ones may still be
// filled in.
Grants grantsOf(const Pane& pane) {
    PermissionSources sources;
    if (pane.effects().facts) {
        sources.microphone = pane.effects().facts->microphone();
        sources.screenRecording = pane.effects().facts->screenRecordingGranted();
        sources.accessibility = pane.effects().facts->accessibilityGranted();
    }
    if (pane.effects().lastKnownMicrophone) sources.lastKnownMicrophone = pane.effects().lastKnownMicrophone();
    if (pane.effects().lastKnownScreenRecording) sources.lastKnownScreenRecording = pane.effects().lastKnownScreenRecording();
    return Grants::of(sources);
}

// A missing version or build number is passed on as none for versionLine to deal with, whereas a
// missing date callback falls back to the program's own stamp.
std::string versionLineOf(const SettingsEffects& effects) {
    return versionLine(effects.shortVersion ? effects.shortVersion() : std::nullopt,
                       effects.buildNumber ? effects.buildNumber() : std::nullopt,
                       effects.buildDate ? effects.buildDate() : program::BuildStamp::date());
}

// The version the identity header names: the effects' short version, the build's own without one.
AppIdentityHeader::Version headerVersion(const SettingsEffects& effects) {
    // A missing callback and a callback that returns none are different cases: the first takes the
    // live version, the second says there is no bundle. A callback returning "2.1" gives a version
    // bundled as 2.1.
    if (!effects.shortVersion) return AppIdentityHeader::Version::live();
    const std::optional<std::string> version = effects.shortVersion();
    return version ? AppIdentityHeader::Version::bundledAs(*version) : AppIdentityHeader::Version::unbundled();
}

// The loaded document's root comes first, then the effects' default, then the library's own store.
// The folder card and the copy action both ask here, so the path shown and the path copied follow
// the same rule.
std::filesystem::path storeRoot(const Pane& pane) {
    if (const auto& document = pane.library().document()) return document->store.root;
    return pane.effects().defaultStoreRoot ? pane.effects().defaultStoreRoot() : pane.library().store().root;
}

// ---- recording -------------------------------------------------------------------------

struct MicrophoneCardProps {
    // The card's own inputs, copied out of the Pane because the component's builder captures
    // nothing and sees only these.
    std::shared_ptr<const SettingsSession> session;
    std::function<void()> openSettings;
    bool blocked = false;
};

// Whether access is blocked is decided by the caller's grants. A blocked card returns early, so it
// neither follows the session nor names a device. Otherwise the session's changes are observed in
// this card's own context, and without a session or a name callback the text starts from "the
// microphone", which inputName turns into "The microphone".
View microphoneCard(const Pane& pane, bool blocked) {
    MicrophoneCardProps props{pane.view.session, pane.effects().openMicrophoneSettings, blocked};
    return Component<MicrophoneCardProps>("MicrophoneCard", std::move(props), [](const MicrophoneCardProps& card, ViewContext& context) {
        if (card.blocked)
            return View(PlateCard{"mic.fill", PlateTone::dim(), texts::microphone, texts::microphoneBlocked,
                                  AllowButton{texts::microphoneAllowLabel, card.openSettings}});
        std::string device = "the microphone";
        if (card.session) {
            if (card.session->changes) context.observe(*card.session->changes);
            if (card.session->inputDeviceName) device = card.session->inputDeviceName();
        }
        return View(PlateCard{"mic.fill", PlateTone::accent(Ink::coral), texts::microphone,
                              inputName(device) + texts::microphoneInputSuffix});
    });
}

// The grant picks both the tone and the trailing view, so a mark goes with the accent and an Allow
// pill with the dim plate. The note is tested on its own and can stand under either.
View screenRecordingCard(const Pane& pane, const Grants& grants) {
    View trailing = grants.screenRecordingGranted
                        ? View(StatusMark{texts::allowed})
                        : View(AllowButton{texts::screenRecordingAllowLabel, pane.effects().openScreenRecordingSettings});
    View detail = grants.screenRecordingNote ? View(Caption{*grants.screenRecordingNote, Ink::tertiary}) : View();
    return PlateCard{"display", grants.screenRecordingGranted ? PlateTone::accent(Ink::sky) : PlateTone::dim(),
                     texts::screenRecording, texts::screenRecordingSubtitle, trailing, detail};
}

struct ModelTexts {
    const char* title;
    const char* detail;
};

// Speaker recognition leaves the switch and takes the final return, which also gives a value
// outside the enumeration a text, so no path ends without a result.
ModelTexts modelTexts(ModelFeature feature) {
    switch (feature) {
    case ModelFeature::live: return {"Live transcription", "Multilingual, on device"};
    case ModelFeature::enhanced: return {"Enhanced transcript", "Multilingual re-transcription"};
    case ModelFeature::speakerLabels: return {"Speaker labels", "Who spoke when"};
    case ModelFeature::vocabulary: return {"Proper nouns", "Names and jargon, in the enhanced transcript"};
    case ModelFeature::speakerRecognition: break;
    }
    return {"Speaker recognition", "Names people by voice"};
}

// Builds one row for each feature in the order given, looking its state up in the snapshot passed
// in, and counts the rows that still wait for a download to decide on the common button.
View modelsCard(const Pane& pane, const std::vector<ModelFeature>& features, const transcription::ModelInventory::States& live) {
    auto library = pane.view.library;
    int awaiting = 0;
    std::vector<View> rows;
    for (ModelFeature feature : features) {
        const ModelState state = modelState(feature, live);
        if (state.kind == ModelState::Kind::awaiting) ++awaiting;
        const ModelTexts words = modelTexts(feature);
        // Held weakly so that a button does not keep the library alive; a press after the library
        // is gone does nothing.
        std::weak_ptr<Library> weak = library;
        rows.push_back(View(ModelRow{words.title, words.detail, state, [weak, feature] {
                                         if (auto l = weak.lock()) l->models().startDownload(feature);
                                     }})
                           .id(std::to_string(int(feature))));
    }
    View trailing;
    // One waiting model has its own button in its row, so the common one starts at two. With one
    // model waiting and two already downloading the count is 1 and no common button is shown.
    if (awaiting >= 2) {
        std::weak_ptr<Library> weak = library;
        trailing = settingsPill(texts::downloadAll, [weak] {
            if (auto l = weak.lock()) l->models().startDownloadAll();
        });
    }
    return PlateCard{"text.bubble.fill", PlateTone::accent(Ink::coral), texts::models, texts::modelsSubtitle, trailing,
                     VStack(std::move(rows), HorizontalAlignment::leading, 8)};
}

View recordingSection(const Pane& pane, const Grants& grants) {
    // Read once, so the choice of features and the rows drawn for them come from the same snapshot
    // even while downloads move on.
    const auto live = pane.library().models().states();
    std::vector<View> cards{microphoneCard(pane, grants.microphoneBlocked), screenRecordingCard(pane, grants),
                            GlowPreferenceRow{pane.effects().defaults}};
    // The result of the model check takes part in the choice, so the list can change when
    // modelsChecked turns true. An empty list leaves the card out altogether.
    const auto features = modelsNeedingAttention(pane.modelsChecked.get(), live);
    if (!features.empty()) cards.push_back(modelsCard(pane, features, live));
    return titled(texts::recording, std::move(cards), texts::recordingFootnote);
}

// ---- dictation -------------------------------------------------------------------------

View dictationSection(const Pane& pane, const Grants& grants) {
    const bool on = pane.dictationEnabled.get();
    // The shown value changes first, the stored flag next, and only then may the system prompt
    // appear. Missing callbacks lean towards silence: no trust callback counts as trusted, no
    // prompting callback as not allowed. Turning on with trust false and prompting true asks;
    // turning off never does. The captured effects pointer keeps the callbacks alive until the
    // press.
    auto setOn = [flag = pane.dictationFlag, enabled = pane.dictationEnabled, keep = pane.view.effects](bool value) {
        const SettingsEffects& effects = *keep;
        enabled.set(value);
        flag->flag->set(value);
        const bool trusted = effects.accessibilityTrusted ? effects.accessibilityTrusted() : true;
        const bool prompting = effects.promptingAllowed ? effects.promptingAllowed() : false;
        if (value && !trusted && prompting && effects.promptForAccessibility) effects.promptForAccessibility();
    };
    View toggle = ToggleCard{"keyboard", on ? PlateTone::accent(Ink::coral) : PlateTone::neutral(), texts::dictation,
                             withKeyNames(texts::dictationSubtitle), on, setOn};
    // The key is Control here: its glyph, not the Command key's.
    View shortcut = PlateCard{"control", PlateTone::neutral(), texts::shortcut, withKeyNames(texts::shortcutSubtitle)};
    // Nothing to open for a permission this desktop does not ask for.
    View trailing = grants.accessibilityGranted ? View(StatusMark{texts::allowed}) : View();
    View accessibility = PlateCard{"accessibility", grants.accessibilityGranted ? PlateTone::accent(Ink::coral) : PlateTone::dim(),
                                   texts::accessibility, grants.accessibilityGranted ? texts::allowed : texts::notAllowed,
                                   trailing, Caption{texts::accessibilityCaption, Ink::tertiary}};
    return titled(texts::dictation, {toggle, shortcut, accessibility});
}

// ---- updates ---------------------------------------------------------------------------

struct UpdatesCardProps {
    // Shared pointers rather than references, because the component may build again after the Pane
    // it came from has gone.
    std::shared_ptr<const SettingsEffects> effects;
    std::shared_ptr<const SettingsSession> session;
    State<bool> checksOn;
};

// Picks one of three displays in a fixed order: an install step that is not idle, then an
// available update, then the up-to-date line. A running install therefore hides the notice that
// led to it.
View updateState(const UpdatesCardProps& card, std::function<void()> checkNow) {
    const SettingsEffects& effects = *card.effects;
    const SettingsUpdates& sources = effects.updates;
    const UpdateInstallStep step = sources.step ? sources.step() : UpdateInstallStep::idle();
    View checkNowButton = settingsPill(texts::checkNow, checkNow);
    using Kind = UpdateInstallStep::Kind;
    if (step.kind != Kind::idle) {
        // These four kinds are work under way: they get a progress bar and no "check now" pill, so
        // a new check is not offered in the middle. Any other kind that is not idle shows its text
        // in honey and keeps the pill.
        const bool inProgress = step.kind == Kind::downloading || step.kind == Kind::verifying || step.kind == Kind::extracting ||
                                step.kind == Kind::staging;
        std::vector<View> row{Caption{step.userFacingText(), inProgress ? Ink::secondary : Ink::honey}, Spacer(4)};
        if (!inProgress) row.push_back(checkNowButton);
        std::vector<View> lines{HStack(std::move(row), VerticalAlignment::center, 6)};
        if (inProgress)
            lines.push_back(View(ProgressBar{step.clampedFraction(), Ink::sage, Ink::control}).frame(FrameSpec().maxWidth(infinity).minHeight(4).maxHeight(4)));
        return VStack(std::move(lines), HorizontalAlignment::leading, 6);
    }
    const updates::UpdateNotice::Notice notice = sources.notice ? sources.notice() : updates::UpdateNotice::Notice::none();
    if (notice.kind == updates::UpdateNotice::Notice::Kind::available) {
        // The install callback is copied into the action, which outlives the references used here;
        // an empty one makes the press do nothing.
        return HStack({Caption{updates::PanelNotice::update(notice).text(), Ink::secondary}, Spacer(4),
                       settingsPill(texts::install, [install = sources.install] { if (install) install(); }, Ink::sky), checkNowButton},
                      VerticalAlignment::center, 6);
    }
    // Missing step and notice callbacks read as idle and no notice, so effects without update
    // sources end here as well.
    View upToDate = HStack({SymbolImage("checkmark.circle.fill").font(TypeScale::microGlyph).foregroundColor(Ink::sage).accessibilityHidden(),
                            Caption{upToDateLine(effects.shortVersion ? effects.shortVersion() : std::nullopt), Ink::tertiary}},
                           VerticalAlignment::center, 4);
    return HStack({upToDate, Spacer(4), checkNowButton}, VerticalAlignment::center, 6);
}

// A component of its own, so the update sources are observed in the card's context rather than the
// pane's. The entries in the follows list are dereferenced without a test and must not be null.
View updatesCard(const Pane& pane) {
    UpdatesCardProps props{pane.view.effects, pane.view.session, pane.updateChecksOn};
    return Component<UpdatesCardProps>("UpdatesCard", std::move(props), [](const UpdatesCardProps& card, ViewContext& context) {
        const SettingsEffects& effects = *card.effects;
        for (platform::ui::ObservableObject* source : effects.updates.follows) context.observe(*source);
        const bool on = card.checksOn.get();
        // Takes copies of the state handle and the callback instead of the effects reference,
        // which belongs to this build.
        auto setOn = [checksOn = card.checksOn, set = effects.updates.setAutomaticallyChecks](bool value) {
            checksOn.set(value);
            if (set) set(value);
        };
        // Without a session the presenter still runs and is handed a null one.
        auto checkNow = [present = effects.presentUpdates, session = card.session] {
            if (present) present(session ? session->session : nullptr);
        };
        return View(ToggleCard{"arrow.triangle.2.circlepath", PlateTone::neutral(), texts::updateChecks,
                               on ? texts::updateChecksOn : texts::updateChecksOff, on, setOn, true, updateState(card, checkNow)});
    });
}

// ---- general ---------------------------------------------------------------------------

void setLoginItemEnabled(const Pane& pane, bool on) {
    // The callback returns a failure text, or none for success, and a missing callback counts as
    // success. The system is asked before any state changes, because the result decides what the
    // switch may show.
    const std::optional<std::string> failure = pane.effects().setLoginItem ? pane.effects().setLoginItem(on) : std::nullopt;
    SystemFacts* facts = pane.effects().facts;
    if (!failure) {
        // The new value is put into the facts before the refresh; the switch is drawn from the
        // facts and has no state of its own here.
        if (facts) {
            facts->setLoginItemEnabled(on);
            facts->refresh();
        }
        pane.loginItemFailure.set(std::nullopt);
        return;
    }
    // The switch then shows what the system reports.
    if (facts) facts->refresh();
    // The card shows one fixed sentence; the text returned by the callback only tells that the
    // change failed. It stays until a later change succeeds.
    pane.loginItemFailure.set(std::string(texts::loginItemFailure));
}

// Hiding needs one confirmation ever, showing needs none. A refusal, or a missing confirm
// callback, returns before anything is written, so the switch keeps its position. An accepted one
// is stored first, and the next hiding goes straight to the last two lines.
void setMenuBarVisible(const Pane& pane, bool on) {
    if (!on && !pane.defaults().boolean(menuBarHiddenConfirmedKey).value_or(false)) {
        if (!pane.effects().confirmHidingMenuBar || !pane.effects().confirmHidingMenuBar()) return;
        pane.defaults().setBool(menuBarHiddenConfirmedKey, true);
    }
    pane.menuBarVisible.set(on);
    MenuBarPreference::set(on, pane.defaults());
}

bool updatesConfigured(const Pane& pane) {
    return pane.effects().updateFeedConfigured && pane.effects().updateFeedConfigured();
}

View generalSection(const Pane& pane) {
    // An unknown login item state, or no facts at all, is shown as off.
    const bool loginOn = pane.effects().facts ? pane.effects().facts->loginItemEnabled().value_or(false) : false;
    const std::optional<std::string> loginFailure = pane.loginItemFailure.get();
    const bool notchShown = pane.dudidVisible.get();
    const bool menuBarShown = pane.menuBarVisible.get();
    const bool stealth = pane.stealthMode.get();
    // Each action works on a copy of the pane's handles; the pane itself is gone by then.
    auto login = [pane](bool on) { setLoginItemEnabled(pane, on); };
    auto menuBar = [pane](bool on) { setMenuBarVisible(pane, on); };
    auto notch = [pane](bool on) {
        pane.dudidVisible.set(on);
        DudidVisibility::set(on, pane.defaults());
    };
    auto stealthSet = [pane](bool on) {
        pane.stealthMode.set(on);
        StealthMode::set(on, pane.defaults());
    };
    // The menu bar card depends on the notch as well as on its own flag: notchShown goes into its
    // subtitle and is also its last argument, where the login card passes true.
    std::vector<View> cards{
        ToggleCard{"power", PlateTone::neutral(), texts::openAtLogin, texts::openAtLoginSubtitle, loginOn, login, true,
                   loginFailure ? View(Caption{*loginFailure, Ink::honey}) : View()},
        ToggleCard{"menubar.rectangle", PlateTone::neutral(), texts::menuBar, menuBarSubtitle(notchShown, menuBarShown), menuBarShown,
                   menuBar, notchShown},
        ToggleCard{"rectangle.topthird.inset.filled", PlateTone::neutral(), texts::notch,
                   notchShown ? texts::notchShown : texts::notchHidden, notchShown, notch},
        ToggleCard{"eye.slash", PlateTone::neutral(), texts::stealth, texts::stealthSubtitle, stealth, stealthSet},
        PlateCard{"sparkles", PlateTone::neutral(), texts::tour, texts::tourSubtitle, settingsPill(texts::startTour, pane.effects().startTour)},
    };
    // Left out unless a feed is configured; a missing callback counts as not configured.
    if (updatesConfigured(pane)) cards.push_back(updatesCard(pane));
    return titled(texts::general, std::move(cards));
}

// ---- storage ---------------------------------------------------------------------------

void copyNotesPath(const Pane& pane) {
    const std::string root = storeRoot(pane).string();
    if (pane.effects().pasteboard) pane.effects().pasteboard->setString(root);
    pane.notesPathCopied.set(true);
    // An offscreen pane stays silent, since there is nobody at it to hear the announcement.
    if (!pane.offscreen && pane.effects().announce) pane.effects().announce(texts::pathCopied);
    // Made on the first copy and used again for later ones. Queue and scheduler can come from the
    // effects, which lets a caller control when the mark goes away.
    if (!pane.copiedTimer->timer) {
        platform::MainQueue& queue = pane.effects().queue ? *pane.effects().queue : platform::MainQueue::shared();
        pane.copiedTimer->timer = std::make_unique<platform::MainQueueTimer>(
            queue, pane.effects().scheduler ? pane.effects().scheduler : platform::Scheduler::shared());
    }
    // The callback captures only the mark's handle and not the Pane, so the Pane that owns the
    // timer is not held by it in a circle.
    pane.copiedTimer->timer->scheduleOnce(platform::Scheduler::seconds(SettingsView::pathCopiedSeconds),
                                          [copied = pane.notesPathCopied] { copied.set(false); });
}

View notesFolderCard(const Pane& pane) {
    const auto& document = pane.library().document();
    const std::string root = storeRoot(pane).string();
    const std::string home = pane.effects().home ? pane.effects().home().string() : std::string();
    // The note count is known only with a loaded document; before that the line is made from the
    // path alone. An empty home is passed on when the effects have none.
    const std::string line =
        notesFolderLine(root, home, document ? std::optional<long long>(document->store.noteCount) : std::nullopt);
    // The badge stands in the pill's place while the mark is up, so the card offers no second copy
    // until the timer lowers it.
    View copy = pane.notesPathCopied.get()
                    ? View(CopiedBadge{texts::copied, Ink::honey})
                    : settingsPill(texts::copyPath, [pane] { copyNotesPath(pane); }).help("Copy " + root).accessibilityLabel(texts::copyPathLabel);
    std::weak_ptr<Library> library = pane.view.library;
    View open = settingsPill(texts::openFolder, [library] {
        if (auto l = library.lock()) l->openStoreFolder();
    });
    return PlateCard{"folder.fill", PlateTone::accent(Ink::lilac), texts::notesFolder, line,
                     HStack({copy, open}, VerticalAlignment::center, 6)};
}

View voiceMemosCard(const std::string& access) {
    const VoiceMemosLine line = voiceMemosLine(access);
    return PlateCard{"waveform", line.dim ? PlateTone::dim() : PlateTone::accent(Ink::lilac), texts::voiceMemos, line.subtitle};
}

// Splits a stored failure into an explanation and, when there is one, a command to run by hand.
// The command gets its own line and a pill that copies exactly that text, without the explanation
// around it.
View toolFailureDetail(const Pane& pane, const std::string& text) {
    const ToolFailure failure = splitToolFailure(text);
    std::vector<View> lines{Caption{failure.explanation, Ink::honey}};
    if (failure.command) {
        lines.push_back(Text(*failure.command).font(TypeScale::mono).foregroundColor(Ink::secondary).fixedSize(false, true));
        auto pasteboard = pane.effects().pasteboard;
        lines.push_back(settingsPill(texts::copyCommand, [pasteboard, command = *failure.command] {
            if (pasteboard) pasteboard->setString(command);
        }));
    }
    return VStack(std::move(lines), HorizontalAlignment::leading, 2);
}

View commandLineToolCard(const Pane& pane) {
    const program::CommandLineTool& tool = pane.effects().tool;
    // Three facts decide the state: whether the tool is carried, whether it was installed from
    // this pane, and whether it is found installed. The second is a state value, so a successful
    // install causes a new build and needs no other signal.
    const ToolState state = commandLineToolState(tool.isCarried(), pane.commandLineToolJustInstalled.get(), tool.isInstalled());
    const std::optional<std::string> failure = pane.commandLineToolFailure.get();
    // Read before the state is looked at, so a failure is shown with whichever card follows.
    View detail = failure ? toolFailureDetail(pane, *failure) : View();
    switch (state) {
    case ToolState::notCarried: return PlateCard{"terminal.fill", PlateTone::dim(), texts::commandLineTool, texts::toolNotCarried, View(), detail};
    case ToolState::installed:
        return PlateCard{"terminal.fill", PlateTone::neutral(), texts::commandLineTool, texts::toolInstalled, StatusMark{texts::installed}, detail};
    case ToolState::available: break;
    }
    // An install callback in the effects replaces the tool's own. A failure stores its message and
    // returns with the installed mark untouched; a success clears the old message before raising
    // the mark, so no failure is left beside "installed".
    auto install = [pane] {
        const auto result = pane.effects().installTool ? pane.effects().installTool() : pane.effects().tool.install();
        if (const auto* failed = std::get_if<program::CommandLineTool::Failure>(&result)) {
            pane.commandLineToolFailure.set(failed->message);
            return;
        }
        pane.commandLineToolFailure.set(std::nullopt);
        pane.commandLineToolJustInstalled.set(true);
    };
    return PlateCard{"terminal.fill", PlateTone::neutral(), texts::commandLineTool, texts::toolAvailable, settingsPill(texts::install, install), detail};
}

// Before a document is loaded the section has only the folder and the tool cards, because the
// Voice Memos access is read from the document.
View storageSection(const Pane& pane) {
    std::vector<View> cards{notesFolderCard(pane)};
    // Voice Memos import exists only where its library does.
    if (const auto& document = pane.library().document(); document && document->voiceMemos.access != "missing")
        cards.push_back(voiceMemosCard(document->voiceMemos.access));
    cards.push_back(commandLineToolCard(pane));
    return titled(texts::storage, std::move(cards));
}

// ---- the pane --------------------------------------------------------------------------

View about() {
    // The frame takes the full width, so the text is centred across the pane and not merely within
    // its own width.
    return VStack({Text(uninstallLine)
                       .font(TypeScale::caption)
                       .foregroundColor(Ink::tertiary)
                       .multilineTextAlignment(TextAlignment::center)
                       .fixedSize(false, true)
                       .frame(FrameSpec().maxWidth(infinity))},
                  HorizontalAlignment::center, 2)
        .padding(EdgeInsets{0, 0, 12, 0});
}

// The order of the pushes is the order on screen. Without a document the header counts no blockers
// and the help text gets no executable.
std::vector<View> sections(const Pane& pane, const Grants& grants) {
    const auto& document = pane.library().document();
    std::weak_ptr<Library> weak = pane.view.library;
    const std::string version = versionLineOf(pane.effects());
    const std::optional<std::string> executable = document ? std::optional<std::string>(document->environment.executable) : std::nullopt;
    std::vector<View> items{
        AppIdentityHeader{toFix(document ? document->blockers.size() : 0, grants,
                                missingModels(pane.modelsChecked.get(), pane.library().models().states())),
                          buildHelp(version, executable),
                          [weak] {
                              if (auto l = weak.lock()) l->refresh();
                          },
                          headerVersion(pane.effects())},
    };
    // An empty view is left out instead of being given a row between the header and the first
    // section.
    if (View cards = BlockerCards(*pane.view.library); !cards.isEmpty()) items.push_back(cards);
    items.push_back(recordingSection(pane, grants));
    items.push_back(dictationSection(pane, grants));
    items.push_back(UseWithAISection{pane.view.library});
    items.push_back(generalSection(pane));
    items.push_back(storageSection(pane));
    items.push_back(about());
    return items;
}

}  // namespace

std::string inputName(const std::string& deviceName) {
    // Works by scalars, not bytes, because the first letter may take several. In "élan" with a
    // two-byte first letter, that slice is uppercased and substr(2) adds "lan", giving "Élan".
    // Only the first scalar changes, and an empty name is returned as it is.
    const auto scalars = platform::scalarSlices(deviceName);
    if (scalars.empty()) return deviceName;
    return platform::uppercased(scalars.front()) + deviceName.substr(scalars.front().size());
}

std::string menuBarSubtitle(bool notchShown, bool menuBarShown) {
    // A hidden notch decides the text alone; menuBarShown is not looked at then.
    if (!notchShown) return texts::menuBarKept;
    return menuBarShown ? texts::menuBarShown : texts::menuBarHidden;
}

std::string upToDateLine(const std::optional<std::string>& shortVersion) {
    // An empty version is treated like a missing one, so the sentence never ends in a gap. "2.1"
    // gives "Up to date — you're running 2.1."
    if (!shortVersion || shortVersion->empty()) return "Up to date.";
    return "Up to date \u2014 you're running " + *shortVersion + ".";
}

View SettingsView::body() const {
    if (PerfProbe::enabled()) PerfProbe::mark(PerfProbe::Counter::settingsInit);
    return Component<SettingsView>("SettingsView", *this, [](const SettingsView& view, ViewContext& context) {
        const double start = PerfProbe::enabled() ? PerfProbe::mediaTime() : 0;
        const SettingsEffects& effects = *view.effects;
        Library& library = *view.library;
        // The library and the facts are followed by the pane itself, so a change in either builds
        // all sections again; the microphone and updates cards follow their own sources.
        context.observe(library);
        if (effects.facts) context.observe(*effects.facts);
        platform::UserDefaults& defaults = *effects.defaults;
        const bool dudidOn = DudidVisibility::isOn(defaults);

        auto dictationFlag = context.state("dictationFlag", std::make_shared<FlagWatch>());
        auto dictationEnabled = context.state("dictationEnabled", DictationEnabled::isOn(defaults));
        // Registered once and kept in the state. The callback sets the same handle the switch
        // uses, so a change of the key made elsewhere moves the switch too.
        if (!dictationFlag.get()->flag) {
            platform::MainQueue& queue = effects.queue ? *effects.queue : platform::MainQueue::shared();
            dictationFlag.get()->flag = DictationEnabled::watch(effects.defaults, MainThread::of(queue));
            dictationFlag.get()->flag->onChange = [dictationEnabled](bool on) { dictationEnabled.set(on); };
        }
        // The initialisers follow the order of Pane's members and must be moved together with
        // them. The menu bar switch starts on when the notch is hidden, whatever its stored flag
        // says: a stored false with the notch off gives true.
        Pane pane{view,
                  context.environment(offscreenRender),
                  context.state("loginItemFailure", std::optional<std::string>()),
                  context.state("menuBarVisible", MenuBarPreference::isOn(defaults) || !dudidOn),
                  context.state("dudidVisible", dudidOn),
                  context.state("stealthMode", StealthMode::isOn(defaults)),
                  context.state("updateChecksOn", effects.updates.automaticallyChecks ? effects.updates.automaticallyChecks() : false),
                  context.state("commandLineToolFailure", std::optional<std::string>()),
                  context.state("commandLineToolJustInstalled", false),
                  context.state("notesPathCopied", false),
                  context.state("modelsChecked", false),
                  dictationEnabled,
                  dictationFlag.get(),
                  context.state("copiedTimer", std::make_shared<ToolTimer>()).get()};

        // Starts the model check when the pane appears, through the effects' callback if there is
        // one and the library otherwise. Completion sets modelsChecked, which the header's count
        // and the models card both read. The library is held weakly, and if it has gone no check
        // starts.
        context.onAppear([weak = std::weak_ptr<Library>(view.library), check = effects.checkModels, checked = pane.modelsChecked] {
            if (PerfProbe::enabled()) PerfProbe::mark(PerfProbe::Counter::settingsTask);
            auto done = [checked] { checked.set(true); };
            if (check) check(done);
            else if (auto l = weak.lock()) l->checkModels(done);
        });

        // Worked out once per build, so the header's count and the cards below judge permissions
        // by the same reading.
        const Grants grants = grantsOf(pane);
        std::vector<View> items = sections(pane, grants);
        // A blocker card opens under the header of a short pane: it is brought into view whole.
        const auto opened = context.state("openedBlocker", std::make_shared<OpenedBlocker>()).get();
        const std::optional<std::string>& open = view.library->openBlocker();
        // The serial grows only when the id changes to a real one. Opening a card gives 1, closing
        // it leaves 1, opening the same card again gives 2, so the second opening is a new request
        // though the id is equal. Other builds in between repeat the old serial.
        if (open != opened->id) {
            opened->id = open;
            if (open) ++opened->serial;
        }
        // Stays empty while no card is open. An offscreen pane gets no animation, so the card is
        // in place without waiting for a movement.
        std::optional<ScrollRequest> reveal;
        if (opened->id)
            reveal = ScrollRequest{*opened->id, ScrollRequest::Placement::visible, opened->serial,
                                   pane.offscreen ? std::nullopt : std::optional(Animation::easeOut(0.2))};
        View content = RowStack(20, std::move(items), reveal, true);
        View result = VStack({content}, HorizontalAlignment::leading, 12);
        if (PerfProbe::enabled()) PerfProbe::record(PerfProbe::Counter::settingsBody, start, PerfProbe::mediaTime());
        return result;
    });
}

// Sets the callbacks that reach the real system. Some fields are left as constructed, among them
// queue, scheduler, installTool and defaultStoreRoot, for which the pane has its own fallbacks.
SettingsEffects SettingsEffects::live() {
    SettingsEffects live;
    live.defaults = platform::UserDefaults::standard();
    live.facts = &SystemFacts::shared();
    live.lastKnownMicrophone = Permissions::lastKnownMicrophone;
    live.lastKnownScreenRecording = Permissions::lastKnownScreenRecording;
    // Turns the login item's failure into the text setLoginItemEnabled expects, where none means
    // success.
    live.setLoginItem = [](bool on) -> std::optional<std::string> {
        if (auto failure = program::LoginItem::setEnabled(on)) return failure->underlying;
        return std::nullopt;
    };
    live.confirmHidingMenuBar = [] {
        // Zero is the place of the hide choice in the button list, so any other answer counts as a
        // refusal.
        return runAlert(Alert{texts::hideMenuBarMessage, texts::hideMenuBarInformative, {texts::hideIt, texts::cancel}, 1}) == 0;
    };
    live.openMicrophoneSettings = [] { Permissions::openSettings(Permissions::PermissionKind::microphone); };
    live.openScreenRecordingSettings = Permissions::openScreenRecordingSettings;
    live.openAccessibilitySettings = Permissions::openAccessibilitySettings;
    live.accessibilityTrusted = program::Trust::live;
    live.promptingAllowed = Permissions::promptingAllowed;
    live.shortVersion = [] { return AppIdentityHeader::bundleShortVersion(); };
    // The commit a clone was built from; a build outside one repeats the version.
    live.buildNumber = [] { return std::optional<std::string>(version::revision().value_or(version::shortVersion())); };
    live.buildDate = [] { return program::BuildStamp::date(); };
    live.home = [] { return platform::FolderEnvironment::live().home(); };
    live.pasteboard = Pasteboard::general();
    live.announce = [](const std::string& text) { Announcer::shared().announce(text); };
    return live;
}

}  // namespace quillbay::settings
