// The open panel walked with the keyboard as the live panel hosts it, tab by tab and pose by
// pose: Tab round and Shift-Tab back, every stop named, no usable control left out, and every
// stop showing that it has the focus at 3:1 against what was there before.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/host.hpp"
#include "quillbay/harness/render-run.hpp"
#include "quillbay/harness/render-shot-lists.hpp"
#include "quillbay/harness/render-stage.hpp"
#include "quillbay/island/view/record-hero.hpp"
#include "support/keyboard-walk.hpp"

namespace quillbay {
namespace {

using namespace platform::ui;

harness::Shot shotNamed(const std::string& name) {
    for (const harness::Shot& shot : harness::shots())
        if (shot.name == name) return shot;
    ADD_FAILURE() << "no shot " << name;
    return harness::shots().front();
}

// The record button draws its own ring: a circle HeroDisc::focusSide across round the disc. The least,
// round the circle, of the most contrast across its stroke between shown and reference.
double heroRingContrast(ViewHost& host, const Image& shown, const Image& reference) {
    const std::string focused = host.focusedPath();
    std::optional<Rect> disc;
    for (const ElementFrame& e : host.frames())
        if (e.path.starts_with(focused) && e.path.ends_with("/HeroDisc")) disc = e.frame;
    if (!disc) return 1;
    const Point centre{disc->midX(), disc->midY()};
    double least = std::numeric_limits<double>::infinity();
    for (int step = 0; step < 12; ++step) {
        const double angle = step * std::numbers::pi / 6;
        double most = 1;
        for (double r = HeroDisc::focusSide / 2 - 4; r <= HeroDisc::focusSide / 2; r += 0.5) {
            const Point p{centre.x + r * std::cos(angle), centre.y + r * std::sin(angle)};
            most = std::max(most, testsupport::detail::contrast(testsupport::detail::luminance(shown.at(p), Color::black()),
                                                                testsupport::detail::luminance(reference.at(p), Color::black())));
        }
        least = std::min(least, most);
    }
    return least;
}

TEST(IslandKeyboardWalk, EveryTabOfThePanelWalksRoundNamedAndShowsWhereTheFocusIs) {
    struct Case {
        std::string shot;
        std::vector<std::string> stops;  // as Tab reaches them; empty: not checked one by one
    };
    const std::vector<std::string> tabs = {"Record", "Library", "Personalize", "Settings"};
    auto with = [&](std::vector<std::string> rest) {
        std::vector<std::string> all = tabs;
        all.insert(all.end(), rest.begin(), rest.end());
        return all;
    };
    const std::vector<Case> cases = {
        {"05-idle", with({"Start recording", "Record screen"})},
        {"12-recording-speech", {}},
        {"14d-recording-speaker-menu", {}},
        {"19b-saved-copy-transcript", with({"Copy transcript", "Ask AI", "New recording", "Close"})},
        {"20-failed-microphone-denied", {}},
        {"30-library-notes", {}},
        {"38c3-library-note-detail-call-recognised", {}},
        {"44-library-inbox-waiting", {}},
        {"53-log-running", {}},
        {"62-settings-all-clear", {}},
        {"66c-settings-updates-available", {}},
        {"80b-settings-use-with-ai-chosen", {}},
        {"90b-vocabulary-words", with({"Close", "Open vocabulary.md in your editor", "New word or replacement", "Add as a word",
                                       "Replace this spelling with another", "Recognise speakers by voice", "Delete all voice data"})},
        {"90e-vocabulary-replace-and-confirm", {}},
        {"90k-personalize-person", {}},
        {"90n-personalize-who-is-this-all", {}},
        {"70-idle-update-available", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shot);
        const harness::Shot shot = shotNamed(c.shot);
        ManualFrameClock clock;
        ViewHost host(harness::posedIsland(shot, false), harness::stageFor(shot, harness::Backdrop::dark).window.size(), &clock);
        host.update();
        const Image reference = host.render(1, Color::black());
        // The record button draws its ring round its disc, inside its frame: measured there.
        std::vector<double> heroRings;
        const auto walk = testsupport::expectAccessibleWalk(host, {}, [&](const testsupport::KeyboardStop& stop) {
            if (stop.path.find("/RecordHero/") == std::string::npos) return true;
            heroRings.push_back(heroRingContrast(host, host.render(1, Color::black()), reference));
            return false;
        });
        if (!c.stops.empty()) {
            std::vector<std::string> names;
            for (const auto& stop : walk.forward) names.push_back(stop.name);
            EXPECT_EQ(names, c.stops);
        }
        EXPECT_FALSE(heroRings.empty() && c.shot.starts_with("05")) << "the record button was not measured";
        for (const double contrast : heroRings) EXPECT_GE(contrast, 3.0) << "the record button's ring";
    }
}

}  // namespace
}  // namespace quillbay
