/*
 * Checks what the updates window shows for a given status, install step, offered version and
 * release notes. One long table drives UpdatesReport::resolve and reads back the card, its buttons
 * and its tones. A second test builds cards by hand for combinations that resolve doesn't produce,
 * and the last covers the line with version and build date. Texts are compared in full, so new
 * wording needs new rows.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "updates/updates-report.hpp"

namespace updates {
namespace {

// While the install step is idle the card follows the status; any other step takes over the card,
// whatever the status says. The row "ready over a failure" shows it: the offline failure stays
// hidden and the restart is offered.
TEST(UpdatesReport, ResolvesCardWordsProgressButtonsAndToneOfEveryState) {
    using Step = UpdateInstallStep;
    using Action = UpdatesReport::Action;
    using Tone = UpdatesReport::Tone;
    using Kind = UpdatesReport::UpdateCard::Kind;
    const auto offer = UpdateNotice::Notice::available("2.1", "https://example.com/q.tar.gz");
    const auto available = UpdateStatus::available(offer);
    // Stands in when the notes say nothing new: absent, only white space, or just the program's
    // name and the offered version, with or without a full stop. Notes reading "Quillbay 2.0."
    // beside an offer of 2.1 are kept, since the version differs.
    const std::string defaultParagraph = "Installing downloads it, checks it's signed by us, and restarts Quillbay.";
    struct Case {
        std::string name;
        UpdateStatus status;
        Step install;
        // The version is passed apart from the status, and install titles depend on it alone. The
        // extracting row has a status that offers 2.1 but no version here, and its title falls
        // back to "Installing the update".
        std::optional<std::string> offeredVersion, notes;
        Kind card;
        std::string title, paragraph;
        // Empty means the card has no progress to show. Refused, failed and manual steps expect
        // that, although the failed and manual steps themselves report a clamped fraction of 1, so
        // progress is more than that fraction passed on.
        std::optional<double> progress;
        Action primary;
        // Filled in just one row: with checks turned off, the card offers to turn them on beside
        // the primary button that checks once.
        std::vector<Action> inlineActions;
        // The card's tone and the primary button's. They agree unless the button is Done, which is
        // cream on any card: up to date pairs a sage card with a cream button.
        Tone tone, primaryTone;
    };
    const std::optional<std::string> v = "2.1", noVersion = std::nullopt, noNotes = std::nullopt;
    // Some paragraphs differ from what the step or failure says of itself in
    // update-states-test.cpp: the offline, unwritable folder and manual install cards have wording
    // of their own. Changing the text in one place therefore doesn't settle the other. Staging is
    // the one running step with a button other than Done, as it offers to try quitting again.
    const std::vector<Case> cases = {
        {"offer with notes", available, Step::idle(), v, "  Faster search.\n", Kind::available, "Version 2.1 is ready",
         "Faster search.", std::nullopt, Action::install, {}, Tone::sky, Tone::sky},
        {"offer without notes", available, Step::idle(), v, noNotes, Kind::available, "Version 2.1 is ready",
         defaultParagraph, std::nullopt, Action::install, {}, Tone::sky, Tone::sky},
        {"notes only white space", available, Step::idle(), v, " \n\t ", Kind::available, "Version 2.1 is ready",
         defaultParagraph, std::nullopt, Action::install, {}, Tone::sky, Tone::sky},
        {"notes only name and version", available, Step::idle(), v, "  Quillbay 2.1.\n", Kind::available,
         "Version 2.1 is ready", defaultParagraph, std::nullopt, Action::install, {}, Tone::sky, Tone::sky},
        {"notes name and version without stop", available, Step::idle(), v, "Quillbay 2.1", Kind::available,
         "Version 2.1 is ready", defaultParagraph, std::nullopt, Action::install, {}, Tone::sky, Tone::sky},
        {"notes of another version", available, Step::idle(), v, "Quillbay 2.0.", Kind::available,
         "Version 2.1 is ready", "Quillbay 2.0.", std::nullopt, Action::install, {}, Tone::sky, Tone::sky},
        {"available without an offer", UpdateStatus::available(UpdateNotice::Notice::none()), Step::idle(), v, noNotes,
         Kind::upToDate, "Up to date", "You're on the latest version.", std::nullopt, Action::done, {}, Tone::sage,
         Tone::cream},
        {"failed offline", UpdateStatus::failed(UpdateStatus::Failure::offline()), Step::idle(), v, noNotes, Kind::failed,
         "Couldn't check for updates",
         "This computer doesn't seem to be connected to the internet. Try again once it is.", std::nullopt,
         Action::retryCheck, {}, Tone::honey, Tone::honey},
        {"server error", UpdateStatus::failed(UpdateStatus::Failure::serverError(503)), Step::idle(), noVersion, noNotes,
         Kind::failed, "Couldn't check for updates", "The update server had a problem (error 503). Try again later.",
         std::nullopt, Action::retryCheck, {}, Tone::honey, Tone::honey},
        {"checking", UpdateStatus::checking(), Step::idle(), v, noNotes, Kind::checking, "Checking for updates\u2026",
         "Asking the update server for the newest version.", std::nullopt, Action::done, {}, Tone::sky, Tone::cream},
        {"up to date", UpdateStatus::upToDate(), Step::idle(), v, noNotes, Kind::upToDate, "Up to date",
         "You're on the latest version.", std::nullopt, Action::done, {}, Tone::sage, Tone::cream},
        {"not configured", UpdateStatus::notConfigured(), Step::idle(), v, noNotes, Kind::notConfigured,
         "Update checks aren't available in this build",
         "This is a development build, so there's no update server for it to ask. Released builds check for updates "
         "on their own, once a day.",
         std::nullopt, Action::done, {}, Tone::cream, Tone::cream},
        {"disabled", UpdateStatus::disabled(), Step::idle(), v, noNotes, Kind::disabled, "Update checks are turned off",
         "Quillbay won't look for new versions on its own. You can check once now, or turn checks back on.",
         std::nullopt, Action::checkOnce, {Action::turnOn}, Tone::cream, Tone::cream},
        {"not checked", UpdateStatus::idle(), Step::idle(), v, noNotes, Kind::notChecked, "Not checked yet",
         "Check now to see whether there's a newer version.", std::nullopt, Action::checkNow, {}, Tone::cream,
         Tone::cream},
        {"ready over a failure", UpdateStatus::failed(UpdateStatus::Failure::offline()), Step::readyToRelaunch(), v,
         noNotes, Kind::installing, "Version 2.1 is installed", "Restart Quillbay to start using the new version.", 1.0,
         Action::relaunchNow, {}, Tone::sky, Tone::sky},
        {"ready without version", UpdateStatus::idle(), Step::readyToRelaunch(), noVersion, noNotes, Kind::installing,
         "The update is installed", "Restart Quillbay to start using the new version.", 1.0, Action::relaunchNow, {},
         Tone::sky, Tone::sky},
        {"downloading", available, Step::downloading(0.42), v, "Notes.", Kind::installing, "Installing version 2.1",
         "Downloading\u2026 42%", 0.42, Action::done, {}, Tone::sky, Tone::cream},
        {"downloading past the end", UpdateStatus::checking(), Step::downloading(1.4), noVersion, noNotes,
         Kind::installing, "Installing the update", "Downloading\u2026 100%", 1.0, Action::done, {}, Tone::sky,
         Tone::cream},
        {"verifying", available, Step::verifying(), v, noNotes, Kind::installing, "Installing version 2.1",
         "Checking the download is signed by us\u2026", 1.0, Action::done, {}, Tone::sky, Tone::cream},
        {"extracting", available, Step::extracting(), noVersion, noNotes, Kind::installing, "Installing the update",
         "Unpacking the update\u2026", 1.0, Action::done, {}, Tone::sky, Tone::cream},
        {"staging", available, Step::staging(), v, noNotes, Kind::installing, "Installing version 2.1", "Installing\u2026",
         1.0, Action::retryQuit, {}, Tone::sky, Tone::sky},
        {"refused", available, Step::refused(Step::RefusalReason::recording), v, noNotes, Kind::installing,
         "Version 2.1 wasn't installed", "Finish your recording first, then update.", std::nullopt,
         Action::retryInstall, {}, Tone::honey, Tone::honey},
        {"refused without version", available, Step::refused(Step::RefusalReason::applicationsNotWritable), noVersion,
         noNotes, Kind::installing, "The update wasn't installed",
         "Quillbay can't update itself where it is installed: its folder can't be written. Update it the way you "
         "installed it, or download the update manually.",
         std::nullopt, Action::retryInstall, {}, Tone::honey, Tone::honey},
        {"install failed", available, Step::failed("the signature does not match."), v, noNotes, Kind::installing,
         "Something went wrong installing version 2.1", "The update was not installed: the signature does not match.",
         std::nullopt, Action::retryInstall, {}, Tone::honey, Tone::honey},
        {"install failed without version", available, Step::failed("x."), noVersion, noNotes, Kind::installing,
         "Something went wrong installing the update", "The update was not installed: x.", std::nullopt,
         Action::retryInstall, {}, Tone::honey, Tone::honey},
        {"fell back to manual", available, Step::fellBackToManual("/tmp/Quillbay.dmg"), v, noNotes, Kind::installing,
         "Version 2.1 is downloaded",
         "The update is downloaded and verified. Unpack it over the folder Quillbay runs from to finish.", std::nullopt,
         Action::showInFinder, {}, Tone::honey, Tone::honey},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UpdatesReport report = UpdatesReport::resolve(c.status, c.install, c.offeredVersion, c.notes);
        EXPECT_EQ(report.update.kind, c.card);
        EXPECT_EQ(report.update.title(), c.title);
        // The whole list is compared, so each of these cards must have exactly one paragraph.
        EXPECT_EQ(report.update.paragraphs(), std::vector<std::string>{c.paragraph});
        // Compared exactly, so 0.42 has to arrive as given and not be rebuilt from the rounded
        // 42%, while 1.4 must come out as 1.0.
        EXPECT_EQ(report.update.progress(), c.progress);
        EXPECT_EQ(report.primary, c.primary);
        EXPECT_EQ(report.updateInline, c.inlineActions);
        EXPECT_EQ(report.update.tone(), c.tone);
        EXPECT_EQ(report.primaryTone, c.primaryTone);
        // Close appears exactly when the primary button is something other than Done, so the
        // window has one of the two in every state.
        EXPECT_EQ(report.showsClose(), c.primary != Action::done);
    }
}

// Builds cards without going through resolve, so that title, paragraphs, progress, actions and
// tone give sound answers even for pairings the table above can't reach.
TEST(UpdatesReport, CardsPosedDirectlyAndActionLabels) {
    using Card = UpdatesReport::UpdateCard;
    using Action = UpdatesReport::Action;
    // What resolution never builds still reads sensibly.
    const Card idleInstall = Card::installing("2.1", UpdateInstallStep::idle());
    EXPECT_EQ(idleInstall.title(), "Version 2.1 is ready");
    // Without a version the title changes its whole sentence instead of leaving a gap where the
    // number would be.
    EXPECT_EQ(Card::installing(std::nullopt, UpdateInstallStep::idle()).title(), "An update is ready");
    EXPECT_EQ(idleInstall.progress(), std::nullopt);
    EXPECT_TRUE(idleInstall.actions().empty());
    EXPECT_EQ(idleInstall.tone(), UpdatesReport::Tone::sky);
    // An available card with no offer turns into the up-to-date card in every respect, and the
    // notes passed along with it are dropped.
    const Card noOffer = Card::available(UpdateNotice::Notice::none(), "Notes.");
    EXPECT_EQ(noOffer.title(), "Up to date");
    EXPECT_EQ(noOffer.paragraphs(), std::vector<std::string>{"You're on the latest version."});
    EXPECT_TRUE(noOffer.actions().empty());
    EXPECT_EQ(noOffer.tone(), UpdatesReport::Tone::sage);

    // Labels don't follow the names of the actions: showInFinder reads "Show in File Manager" and
    // relaunchNow reads "Restart now".
    const std::vector<std::pair<Action, std::string>> labels = {
        {Action::install, "Install"},         {Action::retryCheck, "Try again"},   {Action::retryInstall, "Try again"},
        {Action::checkNow, "Check now"},      {Action::checkOnce, "Check once"},   {Action::turnOn, "Turn on"},
        {Action::showInFinder, "Show in File Manager"}, {Action::relaunchNow, "Restart now"},
        {Action::retryQuit, "Try quitting again"}, {Action::done, "Done"},
    };
    for (const auto& [action, label] : labels) EXPECT_EQ(UpdatesReport::label(action), label);
    // Both read "Try again" but repeat different work, so an action can't be recovered from its
    // label and the two must stay distinct values.
    EXPECT_NE(Action::retryCheck, Action::retryInstall);
}

// The version decides first: if it is missing or blank after trimming, the line says so and the
// date is ignored, even a well-formed one.
TEST(UpdatesReport, VersionLineTrimsTheVersionAndAddsOnlyDateShapedBuildDates) {
    struct Case {
        std::optional<std::string> version, date;
        std::string expected;
    };
    // A date is added only if the whole text is four digits, a hyphen, two digits, a hyphen and
    // two digits. "2025-1-31" is too short, the forms with a time or a trailing hyphen too long,
    // and slashes or a letter break the pattern. A rejected date is left out quietly and the
    // version still shows.
    const std::vector<Case> cases = {
        {" 2.1 ", "2025-01-31", "Version 2.1 \u00b7 Built 2025-01-31"},
        {"2.1", "2025-1-31", "Version 2.1"},
        {"2.1", "2025-01-31T10:00", "Version 2.1"},
        {"2.1", "2025/01/31", "Version 2.1"},
        {"2.1", "20250131", "Version 2.1"},
        {"2.1", "2025-01-3a", "Version 2.1"},
        {"2.1", "2025-01-31-", "Version 2.1"},
        {"2.1", std::nullopt, "Version 2.1"},
        {"\n2.1\t", std::nullopt, "Version 2.1"},
        {"", "2025-01-31", "Not a packaged release"},
        {" \n\t", "2025-01-31", "Not a packaged release"},
        {std::nullopt, std::nullopt, "Not a packaged release"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(UpdatesReport::versionLine(c.version, c.date), c.expected);
    }
}

}  // namespace
}  // namespace updates
