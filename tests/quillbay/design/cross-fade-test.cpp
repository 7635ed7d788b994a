// The cross-fade: the first content at once, a key change fading the old content out over
// the new one, the old one inert while it fades, and no fade offscreen.

#include "quillbay/design/cross-fade.hpp"

#include <gtest/gtest.h>

#include "platform/ui/host.hpp"
#include "platform/ui/image.hpp"
#include "quillbay/design/offscreen-render.hpp"

namespace quillbay {
namespace {

using namespace platform::ui;

struct CrossFadeFixture {
    ManualFrameClock clock;
    std::string key = "red";
    int redTaps = 0;
    std::unique_ptr<ViewHost> host;

    View content() {
        const Color colour = key == "red" ? Color::srgb(1, 0, 0) : Color::srgb(0, 0, 1);
        View fill = ColorFill(colour).frame(40, 40);
        if (key == "red") fill = fill.onTapGesture([this] { ++redTaps; });
        return CrossFade(key, fill, Animation::linear(0.2));
    }
    void show() {
        if (!host) host = std::make_unique<ViewHost>(content(), Size{40, 40}, &clock);
        else host->setRoot(content());
        host->update();
    }
    Color centre() { return host->render(1, Color::black()).at({20, 20}); }
};

TEST(CrossFade, AKeyChangeFadesTheOldContentOutWhileTheNewFadesIn) {
    CrossFadeFixture f;
    f.show();
    EXPECT_GT(f.centre().red, 0.99);  // the first content is whole at once
    f.key = "blue";
    f.show();
    f.clock.advance(0.1);
    f.host->update();
    const Color half = f.centre();
    EXPECT_GT(half.red, 0.2);
    EXPECT_GT(half.blue, 0.2);
    // The leaving content takes no clicks.
    f.host->pointerPressed({20, 20});
    f.host->pointerReleased({20, 20});
    EXPECT_EQ(f.redTaps, 0);
    f.clock.advance(0.15);
    f.host->update();
    f.host->update();
    const Color done = f.centre();
    EXPECT_LT(done.red, 0.01);
    EXPECT_GT(done.blue, 0.99);
}

TEST(CrossFade, OffscreenTheNewContentShowsAtOnce) {
    CrossFadeFixture f;
    f.show();
    f.host->environment().set(offscreenRender, true);
    f.key = "blue";
    f.show();
    const Color now = f.centre();
    EXPECT_LT(now.red, 0.01);
    EXPECT_GT(now.blue, 0.99);
}

}  // namespace
}  // namespace quillbay
