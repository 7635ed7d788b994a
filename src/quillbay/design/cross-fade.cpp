/*
 * Fades between two contents by remembering, across passes, which content was last shown and under
 * which key. Each pass compares the new key with the remembered one, moves the old content aside
 * if they differ, and then draws either the new content alone or both with opposite opacities. The
 * memory is changed in place through a shared pointer, so the order of the steps matters.
 */
#include "quillbay/design/cross-fade.hpp"

#include <algorithm>
#include <memory>
#include <optional>

#include "platform/ui/state.hpp"
#include "quillbay/design/offscreen-render.hpp"

namespace quillbay {

using namespace platform::ui;

namespace {

struct CrossFadeProps {
    std::string key;
    View content;
    Animation animation;
    Alignment alignment;
};

struct CrossFadeMemory {
    std::optional<std::string> key;
    View shown;
    std::string leavingKey;
    View leaving;
    std::optional<double> since;  // when the leaving content began to fade
};

}  // namespace

View CrossFade(std::string key, View content, Animation animation, Alignment alignment) {
    CrossFadeProps props{std::move(key), std::move(content), animation, alignment};
    return Component<CrossFadeProps>("CrossFade", std::move(props), [](const CrossFadeProps& p, ViewContext& context) {
        auto memory = context.state("memory", std::make_shared<CrossFadeMemory>());
        CrossFadeMemory& m = *memory.get();
        if (m.key && *m.key != p.key && !context.environment(offscreenRender)) {
            m.leavingKey = *m.key;
            // Must run before the shown content is overwritten below. A change in mid-fade drops
            // the content already leaving and starts over with the one shown last.
            m.leaving = m.shown;
            m.since.reset();
        } else if (m.key && *m.key != p.key) {
            m.leaving = View();
        }
        m.key = p.key;
        m.shown = p.content;
        if (m.leaving.isEmpty() || m.leavingKey == p.key) {
            context.timeline(false);
            m.leaving = View();
            return ZStack({p.content.id("shown:" + p.key)}, p.alignment);
        }
        const double now = context.timeline(true);
        // The clock starts on the first timed pass, so the fade begins at elapsed time 0.
        if (!m.since) m.since = now;
        const Animation::Sample sample = p.animation.sample(now - *m.since);
        if (sample.finished) {
            m.leaving = View();
            return ZStack({p.content.id("shown:" + p.key)}, p.alignment);
        }
        // A spring may overshoot: 1.05 becomes 1, which keeps the leaving opacity from going
        // negative.
        const double f = std::clamp(sample.fraction, 0.0, 1.0);
        return ZStack({m.leaving.opacity(1 - f).allowsHitTesting(false).accessibilityHidden().id("shown:" + m.leavingKey),
                       p.content.opacity(f).id("shown:" + p.key)},
                      p.alignment);
    });
}

}  // namespace quillbay
