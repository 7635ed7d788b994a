// The recorder tab's ornaments: the transcript preview's cut, the close button's live and
// dead states, and the level lane at rest.

#include "quillbay/island/view/record-ornaments.hpp"

#include <gtest/gtest.h>

#include "platform/concurrency/main-queue.hpp"
#include "platform/concurrency/scheduler.hpp"
#include "platform/defaults/user-defaults.hpp"
#include "platform/ui/accessibility.hpp"
#include "platform/ui/host.hpp"
#include "platform/unicode/unicode.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/type-scale.hpp"
#include "quillbay/harness/posed-session.hpp"
#include "quillbay/panel/model/presentation.hpp"
#include "quillbay/recording/model/session-model.hpp"
#include "quillbay/recording/model/session.hpp"
#include "support/support.hpp"

namespace quillbay {
namespace {

using namespace platform::ui;

TEST(RecordOrnaments, ThePreviewCutsAtWholeUserPerceivedCharacters) {
    EXPECT_EQ(TranscriptPreview::cut("short"), "short");
    // 600 characters of an e and a combining acute accent: 1200 scalars, cut at 480 clusters.
    std::string accented;
    for (int i = 0; i < 600; ++i) accented += "e\u0301";
    const std::string cut = TranscriptPreview::cut(accented);
    EXPECT_EQ(platform::graphemeClusters(cut).size(), 480u);
    EXPECT_EQ(cut, accented.substr(0, 480 * 3));
    std::string exact(480, 'a');
    EXPECT_EQ(TranscriptPreview::cut(exact), exact);
    EXPECT_EQ(TranscriptPreview::cut(exact + "b").size(), 480u);
}

TEST(RecordOrnaments, ThePreviewShowsThreeLinesAtMostTwoPointsApart) {
    // Text is sized up to whole points, so the two extra lines are measured on plain text
    // of three lines against one; the preview adds 2 points before each of them.
    const auto height = [](View view) { return ViewHost(view, {300, 400}).sizeThatFits({300.0, std::nullopt}).height; };
    const double twoMoreLines = height(Text("a\nb\nc").font(TypeScale::body)) - height(Text("a").font(TypeScale::body));
    ASSERT_GT(twoMoreLines, 0);
    const double one = height(TranscriptPreview{"a few words"});
    std::string many;
    for (int i = 0; i < 80; ++i) many += "words ";
    EXPECT_EQ(height(TranscriptPreview{many}) - one, twoMoreLines + 2 * 2);
}

TEST(RecordOrnaments, TheCloseButtonActsOnlyWhileLiveAndDrawsItsHover) {
    int closes = 0;
    KeyPress escape;
    escape.key = Key::escape;
    for (bool live : {false, true}) {
        SCOPED_TRACE(live);
        ViewHost host(CloseCardButton{live, [&] { ++closes; }}, {24, 24});
        host.pointerPressed({12, 12});
        host.pointerReleased({12, 12});
        EXPECT_EQ(host.keyPressed(escape), live);
        EXPECT_EQ(closes, live ? 2 : 0);
        const AccessibilityNode tree = host.accessibilityTree();
        ASSERT_NE(tree.find("Close"), nullptr);
        EXPECT_EQ(tree.find("Close")->hint, "Back to Start recording. The note stays in your library.");
    }
    const Color rest = renderView(CloseCardButton{true, {}}, {24, 24}, 2, {}, Color::black()).at({4, 12});
    // The pointer over it, its ease-in run to the end on a manual clock.
    ManualFrameClock clock;
    ViewHost pointed(CloseCardButton{true, {}}, {24, 24}, &clock);
    pointed.update();
    pointed.pointerMoved({12, 12});
    pointed.update();
    clock.advance(1);
    const Color hovered = pointed.render(2, Color::black()).at({4, 12});
    EXPECT_NEAR(rest.red, Ink::control.alpha, 0.02);
    EXPECT_NEAR(hovered.red, Ink::controlHover.alpha, 0.02);
}

TEST(RecordOrnaments, TheSavedCardsCloseButtonDismissesOnlyOnTheOpenRecorderTab) {
    platform::MainQueue queue;
    testsupport::TemporaryFolder folder;
    SessionEffects effects;
    effects.mainQueue = &queue;
    effects.scheduler = std::make_shared<platform::ManualScheduler>();
    effects.defaults = platform::UserDefaults::volatileDomain();
    effects.store = QuillStore{folder.path() / "store", false};
    harness::SessionPose pose;
    pose.phase = Session::Phase::saved("n1", (folder.path() / "n1.md").string());
    auto session = std::make_shared<SessionModel>(harness::posedSession(pose, std::move(effects)));
    auto presentation = std::make_shared<Presentation>();
    ViewHost host(LiveCloseCardButton(session, presentation), {24, 24});
    auto click = [&] {
        host.pointerPressed({12, 12});
        host.pointerReleased({12, 12});
    };
    click();  // collapsed
    presentation->setExpanded(true);
    presentation->setMode(Presentation::Mode::library);
    click();
    EXPECT_EQ(session->session().phase.get().kind, Session::Phase::Kind::saved);
    presentation->setMode(Presentation::Mode::recorder);
    click();
    EXPECT_EQ(session->session().phase.get().kind, Session::Phase::Kind::idle);
}

TEST(RecordOrnaments, AnEmptyLaneDrawsAFlatRowOfShortBars) {
    const Image image = renderView(WaveLane{{}, true}, {200, WaveLane::height}, 2, {}, Color::black());
    // Bars 2 pt tall in the middle of the lane, nothing above them.
    EXPECT_GT(image.at({12 + 1, 22}).red, 0.2);
    EXPECT_LT(image.at({12 + 1, 16}).red, 0.1);
}

}  // namespace
}  // namespace quillbay
