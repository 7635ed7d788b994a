/*
 * Holds the values behind updating to fixed answers: the words, end state and progress of an
 * install step, the choice of the first step, the wording of a failed check, and what opening the
 * updates window does. The larger tests walk a table of rows and put the row in a trace, so a
 * failure tells which state broke. The percent test also runs the system's Python as an oracle and
 * so needs a working interpreter. User texts are compared in full, so rewording one means changing
 * its row here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "platform/http/http-error.hpp"
#include "support/support.hpp"
#include "updates/update-status.hpp"

namespace updates {
namespace {

using Step = UpdateInstallStep;
using Failure = UpdateStatus::Failure;
using Opening = UpdateStatus::Opening;

// Its version and address are repeated by the decision in ReachedNoticesAndDecisions, which must
// turn into an equal notice; change both together.
const auto statesOffer = UpdateNotice::Notice::available("2.1", "https://example.com/q.tar.gz");

// Compares the shown percentage with one that Python works out from the same fraction. A half goes
// up: 0.125 gives 12.5 and must read 13%, where rounding halves to even would give 12%.
TEST(UpdateInstallStep, DownloadPercentRoundsHalvesAwayFromZeroAsPythonDoes) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Halves and their neighbours, plus input outside 0 to 1 and NaN. The loop below adds every
    // half percent from 0 to 100, so its odd steps land on or next to a half: k = 25 is 0.125
    // again.
    std::vector<double> fractions = {0.125, 0.005, 0.994, 0.995, 1.7, -0.2, nan, 0, 1, 0.5, 0.015, 0.145, 0.285};
    for (int k = 0; k <= 200; ++k) fractions.push_back(k / 200.0);
    std::ostringstream input;
    // Seventeen significant digits bring a double back unchanged, so Python rounds the very value
    // the C++ side is given.
    input.precision(17);
    for (double fraction : fractions) input << fraction << "\n";
    // The test "not f >= 0" holds for negative numbers and for NaN, so both print 0, and min caps
    // 1.7 at 100. Decimal takes over the double product exactly, so the one rounding step is
    // quantize, whose ROUND_HALF_UP sends ties away from zero.
    const char* oracle =
        "import sys, decimal\n"
        "for line in sys.stdin:\n"
        "    f = float(line)\n"
        "    if not f >= 0:\n"
        "        print(0); continue\n"
        "    x = decimal.Decimal(min(f, 1.0) * 100)\n"
        "    print(int(x.quantize(decimal.Decimal(1), rounding=decimal.ROUND_HALF_UP)))\n";
    const auto result = testsupport::runCommand({testsupport::systemPython(), "-c", oracle}, input.str());
    ASSERT_EQ(result.status, 0) << result.error;
    std::istringstream expected(result.output);
    // Python prints one line for each fraction in the order it was sent, so the two lists are
    // walked in step.
    for (double fraction : fractions) {
        SCOPED_TRACE(fraction);
        int percent = -1;
        // Ends the test if the output runs short, since the remaining fractions would have nothing
        // to be compared with.
        ASSERT_TRUE(expected >> percent);
        EXPECT_EQ(Step::downloading(fraction).userFacingText(), "Downloading\u2026 " + std::to_string(percent) + "%");
    }
    // The table as written, so that the oracle itself is held to it.
    const std::vector<std::pair<double, std::string>> table = {
        {0.125, "13"}, {0.005, "1"}, {0.994, "99"}, {0.995, "100"}, {1.7, "100"}, {-0.2, "0"}, {nan, "0"}};
    for (const auto& [fraction, percent] : table)
        EXPECT_EQ(Step::downloading(fraction).userFacingText(), "Downloading\u2026 " + percent + "%") << fraction;
}

// A refused step is terminal at fraction 0, because nothing was fetched, while a failed one is
// terminal at 1. Idle is not terminal although no work is under way.
TEST(UpdateInstallStep, WordsTerminalityAndClampedFractionOfEveryStep) {
    struct Case {
        Step step;
        std::string text;
        bool terminal;
        double fraction;
    };
    // An empty failure message still keeps the lead-in and its trailing space. The out-of-range
    // downloads show that text and fraction are clamped alike: 1.7 reads 100% and gives 1, and NaN
    // reads 0% and gives 0.
    const std::vector<Case> cases = {
        {Step::refused(Step::RefusalReason::recording), "Finish your recording first, then update.", true, 0},
        {Step::refused(Step::RefusalReason::applicationsNotWritable),
         "Quillbay can't update itself where it is installed. Move it to your Applications folder, or download the "
         "update manually.",
         true, 0},
        {Step::downloading(0.25), "Downloading\u2026 25%", false, 0.25},
        {Step::downloading(1.7), "Downloading\u2026 100%", false, 1},
        {Step::downloading(-0.2), "Downloading\u2026 0%", false, 0},
        {Step::downloading(std::numeric_limits<double>::quiet_NaN()), "Downloading\u2026 0%", false, 0},
        {Step::failed("the disk is full."), "The update was not installed: the disk is full.", true, 1},
        {Step::failed(""), "The update was not installed: ", true, 1},
        {Step::fellBackToManual("/tmp/Quillbay.dmg"),
         "The update is downloaded and verified. Drag Quillbay into your Applications folder to finish.", true, 1},
        {Step::idle(), "Ready to update.", false, 0},
        {Step::verifying(), "Checking the download is signed by us\u2026", false, 1},
        {Step::extracting(), "Unpacking the update\u2026", false, 1},
        {Step::staging(), "Installing\u2026", false, 1},
        {Step::readyToRelaunch(), "Restart Quillbay to start using the new version.", true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.step.userFacingText(), c.text);
        EXPECT_EQ(c.step.isTerminal(), c.terminal);
        // The comparison is exact. NaN is unequal even to itself, so the NaN row passes only if
        // the step replaces it with 0.
        EXPECT_EQ(c.step.clampedFraction(), c.fraction);
    }
}

// The arguments are whether a recording runs and whether the bundle can be replaced. The first
// line settles the order: both reasons to refuse apply, and the recording is the one reported.
TEST(UpdateInstallStep, StartTestsRecordingBeforeTheBundle) {
    EXPECT_EQ(Step::start(true, false), Step::refused(Step::RefusalReason::recording));
    EXPECT_EQ(Step::start(true, true), Step::refused(Step::RefusalReason::recording));
    EXPECT_EQ(Step::start(false, false), Step::refused(Step::RefusalReason::applicationsNotWritable));
    EXPECT_EQ(Step::start(false, true), Step::downloading(0));
}

// A copy the package manager installed is never replaced by the updater, whatever its
// folder's rights: it says where its updates come from. A recording still refuses first.
TEST(UpdateInstallStep, APackagedCopySaysUpdatesComeThroughThePackageManager) {
    struct Case {
        bool recording, writable, packaged;
        Step expected;
    };
    const Step packaged = Step::refused(Step::RefusalReason::installedByPackage);
    // The first row has an unwritable folder as well, so it shows that the package is tested
    // before the folder's rights. The last row is the plain case that goes on to download.
    const std::vector<Case> cases = {
        {false, false, true, packaged},
        {false, true, true, packaged},
        {true, false, true, Step::refused(Step::RefusalReason::recording)},
        {false, true, false, Step::downloading(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.recording << c.writable << c.packaged);
        EXPECT_EQ(Step::start(c.recording, c.writable, c.packaged), c.expected);
    }
    EXPECT_EQ(packaged.userFacingText(), "Quillbay can't update itself where it is installed: it was installed as a package, "
                                         "and updates come through the package manager.");
    EXPECT_TRUE(packaged.isTerminal());
}

TEST(UpdateStatusFailure, ClassifiesTheHttpLayersErrorsAndWordsEveryReason) {
    using Kind = platform::HttpErrorKind;
    // A lost link counts as offline and a host that can't be found or connected to as unreachable;
    // a timeout has its own reason, and the rest fall to unknown. A kind added to the enum is not
    // covered until it gets a row.
    const std::vector<std::pair<Kind, Failure>> kinds = {
        {Kind::notConnectedToInternet, Failure::offline()}, {Kind::networkConnectionLost, Failure::offline()},
        {Kind::timedOut, Failure::timedOut()},              {Kind::cannotFindHost, Failure::unreachable()},
        {Kind::cannotConnectToHost, Failure::unreachable()}, {Kind::dnsLookupFailed, Failure::unreachable()},
        {Kind::cancelled, Failure::unknown()},              {Kind::secureConnectionFailed, Failure::unknown()},
        {Kind::tooManyRedirects, Failure::unknown()},       {Kind::badURL, Failure::unknown()},
        {Kind::responseTooLarge, Failure::unknown()},       {Kind::other, Failure::unknown()},
    };
    for (const auto& [kind, failure] : kinds) {
        SCOPED_TRACE(static_cast<int>(kind));
        EXPECT_EQ(Failure::of(platform::HttpError(kind, "https://example.com", "")), failure);
    }
    // An exception from outside the HTTP layer is classified too, as unknown, instead of being
    // thrown on.
    EXPECT_EQ(Failure::of(std::runtime_error("elsewhere")), Failure::unknown());

    // The server error carries its status code into the text. It and the unreadable feed have no
    // row above, as none of those error kinds leads to them.
    EXPECT_EQ(Failure::serverError(503).reason(), "The update server had a problem (error 503). Try again later.");
    EXPECT_EQ(Failure::offline().reason(), "This Mac doesn't seem to be connected to the internet. Try again once it is.");
    EXPECT_EQ(Failure::timedOut().reason(), "The update server took too long to answer. Try again in a moment.");
    EXPECT_EQ(Failure::unreachable().reason(),
              "Quillbay couldn't reach the update server. Check your connection, then try again.");
    EXPECT_EQ(Failure::unreadableFeed().reason(),
              "The update server sent an answer Quillbay couldn't read. Try again later.");
    EXPECT_EQ(Failure::unknown().reason(), "Something went wrong while checking. Try again in a moment.");
}

// Covers the path of a check's result: a decision becomes a notice, and the notice becomes a
// status, where having no offer means up to date.
TEST(UpdateStatus, ReachedNoticesAndDecisions) {
    EXPECT_EQ(UpdateStatus::reached(statesOffer), UpdateStatus::available(statesOffer));
    EXPECT_EQ(UpdateStatus::reached(UpdateNotice::Notice::none()), UpdateStatus::upToDate());
    EXPECT_TRUE(UpdateStatus::checking().isChecking());
    EXPECT_FALSE(UpdateStatus::idle().isChecking());
    EXPECT_EQ(UpdateNotice::notice(UpdateCheck::Decision::updateAvailable("2.1", "https://example.com/q.tar.gz")), statesOffer);
    EXPECT_EQ(UpdateNotice::notice(UpdateCheck::Decision::upToDate()), UpdateNotice::Notice::none());
}

TEST(UpdateStatus, OpeningTheWindowFollowsItsRulesInOrder) {
    struct Case {
        std::string name;
        bool feed, checks;
        Step install;
        UpdateStatus current;
        Opening expected;
    };
    const auto idle = Step::idle();
    // The rows fix the order of the rules. A missing feed wins even over a running check or
    // download; next, a check or install under way is left alone; then switched-off checks are
    // reported; otherwise a new check starts. The extracting row has checks off and still expects
    // leave, so running work is tested before the switch. Terminal steps such as ready, failed or
    // refused don't hold the window back.
    const std::vector<Case> cases = {
        {"no feed while checking", false, true, idle, UpdateStatus::checking(), Opening::show(UpdateStatus::notConfigured())},
        {"no feed while downloading", false, true, Step::downloading(0.3), UpdateStatus::idle(),
         Opening::show(UpdateStatus::notConfigured())},
        {"checking", true, true, idle, UpdateStatus::checking(), Opening::leave()},
        {"downloading", true, true, Step::downloading(0.3), UpdateStatus::idle(), Opening::leave()},
        {"verifying", true, true, Step::verifying(), UpdateStatus::idle(), Opening::leave()},
        {"extracting", true, false, Step::extracting(), UpdateStatus::idle(), Opening::leave()},
        {"staging", true, true, Step::staging(), UpdateStatus::idle(), Opening::leave()},
        {"ready to relaunch", true, true, Step::readyToRelaunch(), UpdateStatus::available(statesOffer), Opening::check()},
        {"failed install", true, true, Step::failed("x"), UpdateStatus::upToDate(), Opening::check()},
        {"refused", true, true, Step::refused(Step::RefusalReason::recording), UpdateStatus::idle(), Opening::check()},
        {"checks off", true, false, idle, UpdateStatus::idle(), Opening::show(UpdateStatus::disabled())},
        {"checks off after ready", true, false, Step::readyToRelaunch(), UpdateStatus::idle(),
         Opening::show(UpdateStatus::disabled())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UpdateStatus::opening(c.feed, c.checks, c.install, c.current), c.expected);
    }
}

}  // namespace
}  // namespace updates
