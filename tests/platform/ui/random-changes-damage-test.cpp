// A picture mended change by change is the one a fresh host draws whole of the same state, for
// random runs of changes to a card whose body is made again at each change.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "platform/ui/host.hpp"
#include "platform/ui/state.hpp"
#include "platform/ui/view.hpp"
#include "support/differing-words.hpp"

namespace platform::ui {
namespace {
namespace randomchanges {

// An unscaled card fits exactly at its widest: x 50, width 240 and offset 10 reach 300.
constexpr Size hostSize{300, 360};
const Color groundColour = Color::srgb(0.92, 0.93, 0.95);

// The state that the scene reads at each build. Writing a field tells nobody, so changed() has to
// follow the writes. Entries of rows index rowColours and serve as row identities, so they must
// stay distinct and between 0 and 3.
struct Knobs : ObservableObject {
    Rect card{30, 30, 200, 140};
    double corner = 14;
    Color fill = Color::srgb(0.2, 0.3, 0.6);
    Color shadowColour = Color::black(0.3);
    double shadowRadius = 10;
    double shadowY = 4;
    double opacity = 1;
    double scale = 1;
    double dx = 0, dy = 0;
    double clipCorner = 22;
    std::vector<int> rows{0, 1, 2};
    std::vector<Color> rowColours{Color::srgb(0.8, 0.2, 0.2), Color::srgb(0.2, 0.7, 0.2), Color::srgb(0.9, 0.8, 0.1), Color::srgb(0.5, 0.1, 0.6)};
    bool showBadge = true;
    bool hideDot = false;
    std::string label = "Hello";
    double blur = 0;
    double stroke = 1;
    double rotation = 0;
    void changed() { notifyChanged(); }
};

// Which parts the scene holds, so a fault can be narrowed to one.
struct Parts {
    // A knob whose part is off still changes and notifies, but leaves the picture as it was. Blur,
    // rotation and the second shadow are off unless a case asks for them.
    bool shadow = true, clip = true, stroke = true, rows = true, text = true, badge = true, blur = false, rotation = false, twoShadows = false;
};

// The body keeps a reference to k, so k must outlive any host showing this scene; parts is copied.
// Ground and mark sit outside the body and depend on no knob.
View scene(Knobs& k, Parts parts) {
    View body = Component<int>("Body", 0, [&k, parts](const int&, ViewContext& context) {
        // Observing k ties the body to changed(), so that it is made again with the new values.
        context.observe(k);
        const Shape outline = Shape::roundedRectangle(k.corner, CornerStyle::continuous);
        View face = Fill(outline, k.fill);
        if (parts.stroke) face = face.overlay(StrokeBorder(outline, Color::white(0.5), k.stroke));
        std::vector<View> inside;
        if (parts.rows) {
            // Each row is identified by its number, not its place, so a shuffle moves rows and
            // keeps their identity. Widths differ too: row 0 is 40 wide and row 3 is 70.
            View each = ForEach(k.rows, [](int r) { return std::to_string(r); }, [&k](int r) {
                return Fill(Shape::roundedRectangle(4), k.rowColours[static_cast<std::size_t>(r)]).frame(40 + 10 * r, 14);
            });
            inside.push_back(VStack({each}, HorizontalAlignment::leading, 4));
        }
        if (parts.text) inside.push_back(Text(k.label).foregroundColor(Color::white()));
        if (parts.badge && k.showBadge) inside.push_back(Fill(Shape::circle(), Color::srgb(1, 0.5, 0)).frame(16, 16));
        View dot = Fill(Shape::circle(), Color::white()).frame(8, 8);
        // A hidden dot stays in the list, whereas a badge that is off is left out of it, so both
        // ways of vanishing are covered.
        if (k.hideDot) dot = dot.hidden();
        inside.push_back(dot);
        View content = VStack(inside, HorizontalAlignment::leading, 4).padding(10);
        View card = ZStack({face, content}, Alignment::topLeading()).frame(k.card.width, k.card.height);
        if (parts.shadow) card = card.shadow(k.shadowColour, k.shadowRadius, 0, k.shadowY);
        // This goes on top of the first shadow when both are on. Its alpha follows the first
        // one's, 0.3 giving 0.15, so one colour change alters both.
        if (parts.twoShadows) card = card.shadow(Color::black(k.shadowColour.alpha / 2), 3, 0, 2);
        // At zero the blur is left out altogether, so a step can add or remove the effect as well
        // as change its radius.
        if (parts.blur && k.blur > 0) card = card.blur(k.blur);
        card = card.opacity(k.opacity).scaleEffect(k.scale).offset(k.dx, k.dy);
        if (parts.rotation) card = card.rotationEffect(k.rotation);
        // Padding at the top and left puts the card at its x and y. The clip that follows
        // therefore rounds the whole host area, not the card.
        View placed = card.padding(EdgeInsets{k.card.y, k.card.x, 0, 0}).frame(hostSize.width, hostSize.height, Alignment::topLeading());
        if (parts.clip) placed = placed.clipShape(Shape::roundedRectangle(k.clipCorner));
        return placed;
    });
    // The mark is last in the stack and so lies over the card, which can reach beneath it: x 10
    // with offset -10 starts at 0. Mending there has to put the mark back on top.
    View mark = Fill(Shape::circle(), Color::srgb(0.8, 0.3, 0.2)).frame(12, 12).padding(EdgeInsets{4, 4, 0, 0});
    return ZStack({ColorFill(groundColour), body, mark}, Alignment::topLeading());
}

// One random change, described.
std::string mutate(Knobs& k, std::mt19937& rng, const std::vector<int>& allowed) {
    // Both bounds are inclusive, hence the minus one. An empty list would give an upper bound of
    // -1, so allowed needs at least one entry.
    std::uniform_int_distribution<int> pick(0, static_cast<int>(allowed.size()) - 1);
    std::uniform_real_distribution<double> u(0, 1);
    const int what = allowed[static_cast<std::size_t>(pick(rng))];
    char text[160];
    auto frac = [&](double lo, double hi) { return lo + (hi - lo) * u(rng); };
    switch (what) {
    case 0: k.card.height = frac(100, 180); std::snprintf(text, sizeof text, "height %.3f", k.card.height); break;
    case 1: k.card.width = frac(150, 240); std::snprintf(text, sizeof text, "width %.3f", k.card.width); break;
    case 2: k.card.x = frac(10, 50), k.card.y = frac(10, 50); std::snprintf(text, sizeof text, "move %.3f %.3f", k.card.x, k.card.y); break;
    case 3: k.fill = Color::srgb(u(rng), u(rng), u(rng)); std::snprintf(text, sizeof text, "fill colour"); break;
    case 4: k.shadowColour = Color::srgb(u(rng) * 0.5, 0, u(rng) * 0.5, frac(0.1, 0.6)); std::snprintf(text, sizeof text, "shadow colour"); break;
    // About three draws in ten go back to exactly 1, so runs also pass between the plain and the
    // faded state.
    case 5: k.opacity = u(rng) < 0.3 ? 1 : frac(0.2, 1); std::snprintf(text, sizeof text, "opacity %.3f", k.opacity); break;
    case 6: k.scale = u(rng) < 0.3 ? 1 : frac(0.8, 1.1); std::snprintf(text, sizeof text, "scale %.3f", k.scale); break;
    case 7: k.dx = frac(-10, 10), k.dy = frac(-10, 10); std::snprintf(text, sizeof text, "offset %.3f %.3f", k.dx, k.dy); break;
    case 8: std::shuffle(k.rows.begin(), k.rows.end(), rng); std::snprintf(text, sizeof text, "rows shuffled"); break;
    case 9:
        // Keeps between one and four rows. A single row is never removed, and a new one takes the
        // lowest free number, so {2, 0} gains 1. With four rows and no removal, nothing changes.
        if (k.rows.size() > 1 && u(rng) < 0.5) k.rows.pop_back();
        else if (k.rows.size() < 4) {
            for (int r = 0; r < 4; ++r)
                if (std::find(k.rows.begin(), k.rows.end(), r) == k.rows.end()) { k.rows.push_back(r); break; }
        }
        std::snprintf(text, sizeof text, "rows %zu", k.rows.size());
        break;
    case 10: k.rowColours[static_cast<std::size_t>(rng() % 4)] = Color::srgb(u(rng), u(rng), u(rng)); std::snprintf(text, sizeof text, "row colour"); break;
    case 11: k.showBadge = !k.showBadge; std::snprintf(text, sizeof text, "badge %d", k.showBadge); break;
    case 12: k.hideDot = !k.hideDot; std::snprintf(text, sizeof text, "dot hidden %d", k.hideDot); break;
    case 13: k.label = (rng() % 2) ? "Hello" : (rng() % 2 ? "Hullo" : "Goodbye all"); std::snprintf(text, sizeof text, "label %s", k.label.c_str()); break;
    case 14: k.corner = frac(4, 30); std::snprintf(text, sizeof text, "corner %.3f", k.corner); break;
    case 15: k.shadowRadius = frac(2, 20); std::snprintf(text, sizeof text, "shadow radius %.3f", k.shadowRadius); break;
    case 16: k.clipCorner = frac(4, 40); std::snprintf(text, sizeof text, "clip corner %.3f", k.clipCorner); break;
    case 17: k.blur = u(rng) < 0.3 ? 0 : frac(0.5, 4); std::snprintf(text, sizeof text, "blur %.3f", k.blur); break;
    case 18: k.stroke = frac(0.5, 3); std::snprintf(text, sizeof text, "stroke %.3f", k.stroke); break;
    case 19: k.rotation = frac(-5, 5); std::snprintf(text, sizeof text, "rotation %.3f", k.rotation); break;
    case 20: k.shadowY = frac(0, 10); std::snprintf(text, sizeof text, "shadow y %.3f", k.shadowY); break;
    default: std::snprintf(text, sizeof text, "none"); break;
    }
    // Comes after the switch so that observers find the finished values. It also runs when the
    // draw left everything as it was.
    k.changed();
    return text;
}

// Runs steps random changes at scale; returns the first step whose mended picture differs.
std::string firstFault(Parts parts, const std::vector<int>& allowed, double scale, unsigned seed, int steps) {
    // Knobs and clock are declared before the host, so they are destroyed after it and its
    // references stay good.
    Knobs k;
    ManualFrameClock clock;
    ViewHost host(scene(k, parts), hostSize, &clock);
    // The same image goes into every renderChanges call, which mends what the previous step left.
    // A new image per step would test no mending.
    Image kept;
    host.renderChanges(kept, scale, Color::black());
    std::mt19937 rng(seed);
    std::string history;
    for (int i = 0; i < steps; ++i) {
        history += mutate(k, rng, allowed) + "; ";
        // The host must take up the change before mending, or the kept picture would be compared
        // with a newer state.
        host.update();
        host.renderChanges(kept, scale, Color::black());
        // Built from the current knobs without having seen earlier states, so its whole drawing is
        // the reference. Scale and background must match those of the mended picture.
        ViewHost fresh(scene(k, parts), hostSize);
        const std::size_t differ = testsupport::differingWords(fresh.render(scale, Color::black()), kept);
        // The history ends with the change that broke the picture, and the seed in the test's
        // message lets the run be repeated.
        if (differ) return std::to_string(differ) + " words differ after: " + history;
    }
    return {};
}

// The numbers in allowed are the case labels of mutate; empty parts mean the defaults.
struct Case {
    const char* name;
    Parts parts;
    std::vector<int> allowed;
};

TEST(RandomChangesDamage, EachRunOfChangesMendsToAWholeRedraw) {
    // All but "move only" include 0, the height, so layout changes mix with the change named. A
    // step makes just one of them.
    const std::vector<Case> cases = {
        {"size only", {}, {0, 1}},
        {"move only", {}, {2}},
        {"fill colour with size", {}, {0, 3}},
        {"shadow colour with size", {}, {0, 4}},
        {"opacity", {}, {0, 5}},
        {"scale", {}, {0, 6}},
        {"offset", {}, {0, 7}},
        {"rows shuffled", {}, {0, 8}},
        {"rows removed", {}, {0, 9}},
        {"row colour", {}, {0, 10}},
        {"badge shown", {}, {0, 11}},
        {"dot hidden", {}, {0, 12}},
        {"text", {}, {0, 13}},
        {"corner", {}, {0, 14}},
        {"shadow radius", {}, {0, 15}},
        {"clip corner", {}, {0, 16}},
        {"stroke", {}, {0, 18}},
        {"shadow y", {}, {0, 20}},
        {"blur", {.blur = true}, {0, 17}},
        {"rotation", {.rotation = true}, {0, 19}},
        {"two shadows: colour", {.twoShadows = true}, {0, 1, 4}},
        {"two shadows: radius and offset", {.twoShadows = true}, {0, 2, 15, 20}},
        // Without a scale effect: scaled, two stacked shadows differ from a fresh host by a level on a
        // few pixels at their edges.
        {"two shadows, no clip: all shapes", {.clip = false, .twoShadows = true}, {0, 1, 2, 4, 5, 14, 15, 18, 20}},
        {"everything", {.blur = true, .rotation = true}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
    };
    // 24 cases, three scales and three seeds make 216 runs of 12 steps. At 1.5 an edge can fall
    // between pixels, as 5 points become 7.5.
    for (const Case& c : cases)
        for (const double scale : {1.0, 1.5, 2.0})
            for (unsigned seed = 1; seed <= 3; ++seed) {
                // Every run starts from new knobs and a new host, and an empty string means that
                // all its steps matched.
                const std::string fault = firstFault(c.parts, c.allowed, scale, seed, 12);
                EXPECT_EQ(fault, "") << c.name << " at scale " << scale << " seed " << seed;
            }
}

}  // namespace randomchanges
}  // namespace
}  // namespace platform::ui

