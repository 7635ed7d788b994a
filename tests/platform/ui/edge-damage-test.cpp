// A surface whose body runs again at every step of a spring, each time a fraction of a pixel
// larger or smaller: what a window draws again is the band its outline, its line and its
// shadow move through, and the picture it mends is the one a fresh host draws whole.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ui/detail/core.hpp"
#include "platform/ui/host.hpp"
#include "platform/ui/state.hpp"
#include "platform/ui/view.hpp"

namespace platform::ui {
namespace {

constexpr Size hostSize{320, 420};
const Color ground = Color::srgb(0.92, 0.93, 0.95);

// Where the body lies and how it looks, as a model its component reads.
struct Body : ObservableObject {
    Rect frame{30, 20, 240, 300};
    Color fill = Color::srgb(0.1, 0.1, 0.12);
    double corner = 14;
    bool ownOutline = false;  // drawn by an outline of its own, which no rule says bends where
    // A contact shadow so sharp that whether its picture is stretched changes with the
    // fraction of a pixel its caster's foot lies at.
    bool sharpContact = false;
    // The two shadows, inner then outer, where not the ones above.
    struct Shadow {
        double alpha, radius, y;
    };
    std::optional<std::pair<Shadow, Shadow>> pair;
    void set(const Rect& r) { assign(frame, r); }
    void restyle(Color c, double radius) {
        fill = c, corner = radius;
        notifyChanged();
    }
    void outlineOfItsOwn() {
        ownOutline = true;
        notifyChanged();
    }
};

// A panel's surface: a caster with two shadows under a filled and outlined body, inside a
// clip, below a mark that never changes.
View scene(Body& body) {
    View surface = Component<int>("Surface", 0, [&body](const int&, ViewContext& context) {
        context.observe(body);
        const Rect r = body.frame;
        const double corner = body.corner;
        const Shape outline = body.ownOutline ? Shape::custom([corner](const Rect& at) {
            Path path;
            path.addRoundedRect(at, corner, CornerStyle::continuous);
            return path;
        })
                                              : Shape::roundedRectangle(corner, CornerStyle::continuous);
        const Body::Shadow inner = body.pair ? body.pair->first : Body::Shadow{0.3, 20, 8};
        const Body::Shadow outer = body.pair ? body.pair->second : body.sharpContact ? Body::Shadow{0.26, 3, 3} : Body::Shadow{0.15, 10, 3};
        View caster = Fill(Shape::roundedRectangle(12, CornerStyle::continuous), Color::black())
                          .padding(EdgeInsets{6, 4, 0, 4})
                          .shadow(Color::black(inner.alpha), inner.radius, 0, inner.y)
                          .shadow(Color::black(outer.alpha), outer.radius, 0, outer.y);
        View face = Fill(outline, body.fill).overlay(StrokeBorder(outline, Color::white(0.3), 1));
        return ZStack({caster, face}, Alignment::top())
            .frame(r.width, r.height)
            .padding(EdgeInsets{r.y, r.x, 0, 0})
            .clipShape(Shape::roundedRectangle(22))
            .frame(hostSize.width, hostSize.height, Alignment::topLeading());
    });
    View mark = Fill(Shape::circle(), Color::srgb(0.8, 0.3, 0.2)).frame(12, 12).padding(EdgeInsets{4, 4, 0, 0});
    return ZStack({ColorFill(ground), surface, mark}, Alignment::topLeading());
}

// The pixels where two pictures differ.
std::size_t differing(const Image& drawn, const Image& whole) {
    EXPECT_EQ(whole.words().size(), drawn.words().size());
    std::size_t count = 0;
    for (std::size_t i = 0; i < whole.words().size() && i < drawn.words().size(); ++i) count += whole.words()[i] != drawn.words()[i];
    return count;
}

// The pixels where the mended picture and the whole one of a fresh host differ.
std::size_t differing(const Image& mended, Body& body, double scale) {
    ViewHost fresh(scene(body), hostSize);
    return differing(mended, fresh.render(scale, Color::black()));
}

// The surface drawn whole by a fresh host on a thread that has drawn nothing before: none of
// what a drawing keeps for the next (blurs, walks, pictures) is there yet.
Image drawnFirst(Body& body, double scale) {
    Image whole;
    std::thread([&] {
        ViewHost fresh(scene(body), hostSize);
        whole = fresh.render(scale, Color::black());
    }).join();
    return whole;
}

// What one frame of a body that changes height damages and draws again at scale 2, over
// the pixels kept from the frame before; the mended picture must be the fresh host's.
struct Frame {
    Rect before;
    UpdateStats stats;
    Rect drawn;
};
Frame heightTo(double height, Body& body, ViewHost& host, Image& kept) {
    Frame frame{body.frame, {}, {}};
    body.set({frame.before.x, frame.before.y, frame.before.width, height});
    frame.stats = host.update();
    frame.drawn = host.renderChanges(kept, 2, Color::black());
    EXPECT_EQ(differing(kept, body, 2), 0u);
    return frame;
}

// The area a whole redraw of the body takes: the body and as far as its shadows reach.
double wholeArea(const Rect& r) {
    const double reach = 3 * 20 + 8;
    return (r.width + 2 * reach) * (r.height + 2 * reach);
}

// The surface in a host on a manual clock, drawn once (at scale 2 but where said) into the
// picture it mends.
struct MendedSurface {
    Body body;
    ManualFrameClock clock;
    ViewHost host{scene(body), hostSize, &clock};
    Image kept;
    MendedSurface() { host.renderChanges(kept, 2, Color::black()); }
    MendedSurface(double scale, const Rect& frame, Color fill) {
        body.frame = frame, body.fill = fill;
        host.renderChanges(kept, scale, Color::black());
    }
};

TEST(EdgeDamage, ABodyGrowingByFractionsOfAPixelDrawsOnlyAroundItsFoot) {
    MendedSurface surface;
    auto& [body, clock, host, kept] = surface;
    for (const double height : {300.3, 300.75, 301.6, 302.05, 301.9, 301.2}) {
        SCOPED_TRACE(height);
        const auto [before, stats, drawn] = heightTo(height, body, host, kept);
        // Only the foot: its corners, its edge and the shadow below, never the top half, and
        // of the shadows nothing the opaque face keeps hidden (without that, 0.43 of it).
        EXPECT_GT(stats.damagedArea, 0);
        EXPECT_LT(stats.damagedArea, 0.4 * wholeArea(before.united(body.frame)));
        EXPECT_GT(drawn.minY(), body.frame.minY() + body.frame.height / 2);
        EXPECT_FALSE(drawn.isEmpty());
    }
}

// The pieces of a mended frame are drawn in one walk, on a device cut to their bounds, so
// that what Qt rasterises of an outline reaching far past them (the body, its clip, its
// shadows' caster) is only what falls within; a frame drawn whole is painted on all of it.
TEST(EdgeDamage, TheMendedPiecesOfAFrameArePaintedOnADeviceCutToTheirBounds) {
    MendedSurface surface;
    auto& [body, clock, host, kept] = surface;
    const std::vector<Rect>& painted = host.core().piecesPainted;
    const Rect picture{0, 0, double(kept.width()), double(kept.height())};
    ASSERT_EQ(painted.size(), 1u);
    EXPECT_EQ(painted[0], picture);
    for (const double height : {300.4, 301.15, 300.9}) {
        SCOPED_TRACE(height);
        const Rect drawn = heightTo(height, body, host, kept).drawn;
        ASSERT_EQ(painted.size(), 1u);
        // In pixels at scale 2: the bounds of what was drawn again, well inside the picture.
        EXPECT_EQ(painted[0], (Rect{drawn.x * 2, drawn.y * 2, drawn.width * 2, drawn.height * 2}));
        EXPECT_TRUE(detail::intersection(painted[0], picture) == painted[0]) << "beyond the picture";
        EXPECT_LT(painted[0].width * painted[0].height, 0.5 * picture.width * picture.height);
    }
    // Nothing changed: nothing painted.
    host.renderChanges(kept, 2, Color::black());
    EXPECT_TRUE(painted.empty());
}

TEST(EdgeDamage, AShadowedRoundedBodyResizedOrMovedAnyWayDrawsAsAFreshHost) {
    struct Step {
        const char* name;
        double dx, dy, dw, dh;
    };
    const std::vector<Step> steps = {
        {"wider by part of a pixel", 0, 0, 0.4, 0},        {"narrower", 0, 0, -0.7, 0},
        {"taller", 0, 0, 0, 1.3},                          {"shorter by part of a pixel", 0, 0, 0, -0.45},
        {"grown to the left", -0.6, 0, 0.6, 0},            {"shrunk from the top", 0, 0.3, 0, -0.3},
        {"grown right and down", 0, 0, 0.35, 0.8},         {"moved by half a point", 0.5, 0.5, 0, 0},
        {"moved by a whole point", -1, 1, 0, 0},           {"shrunk on every side", 0.25, 0.25, -0.5, -0.5},
        {"grown by a shadow's length", 0, 0, 30, 50},      {"back", 0, 0, -30, -50},
        {"grown past the clip's corner", 0, 0, 120, 180},  {"back inside", 0, 0, -120, -180},
    };
    for (const auto& [scale, sharp] : {std::pair{1.0, false}, {2.0, false}, {1.0, true}, {2.0, true}}) {
        SCOPED_TRACE(scale);
        SCOPED_TRACE(sharp ? "sharp contact shadow" : "soft shadows");
        Body body;
        body.sharpContact = sharp;
        // Far enough inside the host that its shadows show whole.
        body.frame = {60, 40, 150, 180};
        ManualFrameClock clock;
        ViewHost host(scene(body), hostSize, &clock);
        Image kept;
        host.renderChanges(kept, scale, Color::black());
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            const Rect r = body.frame;
            body.set({r.x + step.dx, r.y + step.dy, r.width + step.dw, r.height + step.dh});
            host.renderChanges(kept, scale, Color::black());
            EXPECT_EQ(differing(kept, body, scale), 0u);
        }
        // Re-styled between two sizes: another colour, another corner.
        body.restyle(Color::srgb(0.3, 0.5, 0.9), 20);
        host.renderChanges(kept, scale, Color::black());
        EXPECT_EQ(differing(kept, body, scale), 0u);
        body.set(body.frame.insetBy(0, -0.35));
        host.renderChanges(kept, scale, Color::black());
        EXPECT_EQ(differing(kept, body, scale), 0u);
    }
}

// Made again by its body, as at each step of a spring, a surface left where it was draws
// nothing again, and one whose sides move by whole pixels (a centred panel narrowing, the
// surface moved) draws again only the bands they move through, never the middle, whatever
// the scale, under a face that hides its shadows or one they show through; the picture it
// mends is the one a fresh host draws whole.
TEST(EdgeDamage, ASurfaceMadeAgainWhereItWasOrMovedByWholePixelsDrawsOnlyWhatMoved) {
    struct Step {
        const char* name;
        double dx, dy, dw, dh;
        bool wholePixels;  // at scales 1, 1.5 and 2: steps of two points
    };
    const std::vector<Step> steps = {
        {"made again where it was", 0, 0, 0, 0, true},  {"narrowed on both sides", 2, 0, -4, 0, true},
        {"widened on both sides", -4, 0, 8, 0, true},   {"moved down and right", 2, 2, 0, 0, true},
        {"made again where it was", 0, 0, 0, 0, true},  {"widened and taller", -2, 0, 4, 6, true},
        {"moved by a point", 1, 1, 0, 0, false},        {"moved by half a point", -0.5, 0, 0, 0, false},
        {"moved back by a point and a half", -0.5, -1, 0, 0, false},
    };
    for (const auto& [scale, see] : {std::pair{1.0, false}, {1.5, false}, {2.0, false}, {1.0, true}, {1.5, true}, {2.0, true}}) {
        SCOPED_TRACE(scale);
        SCOPED_TRACE(see ? "a face the shadows show through" : "an opaque face");
        // Long sides, so that both shadows are stretched from their caster's ends.
        MendedSurface surface(scale, {20, 16, 280, 380}, see ? Color::srgb(0.1, 0.1, 0.12, 0.7) : Body{}.fill);
        auto& [body, clock, host, kept] = surface;
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            const bool moves = step.dx != 0 || step.dy != 0 || step.dw != 0 || step.dh != 0;
            if (moves) body.set({body.frame.x + step.dx, body.frame.y + step.dy, body.frame.width + step.dw, body.frame.height + step.dh});
            else body.restyle(body.fill, body.corner);
            const UpdateStats stats = host.update();
            EXPECT_GT(stats.bodiesEvaluated, 0);
            const Point middle{body.frame.midX(), body.frame.midY()};
            if (step.wholePixels) {
                for (const Rect& part : host.core().undrawnParts.rects()) EXPECT_FALSE(part.contains(middle));
            }
            if (moves) {
                EXPECT_GT(stats.damagedArea, 0);
            } else {
                EXPECT_EQ(stats.damagedArea, 0);
            }
            host.renderChanges(kept, scale, Color::black());
            EXPECT_EQ(differing(kept, body, scale), 0u);
        }
    }
}

// A seeded walk of fractional changes (taller or shorter, wider or narrower, grown to the
// left, taller by whole points), each drawn over the picture kept from the step before:
// whatever the scale, shadow and face, every mended frame is the fresh host's whole drawing.
TEST(EdgeDamage, ARandomWalkOfFractionalSizesAndPlacesMendsEachFrameAsAFreshHostDrawsIt) {
    for (const double scale : {1.0, 1.5, 2.0})
        for (const bool sharp : {false, true})
            for (const bool see : {false, true}) {
                SCOPED_TRACE(scale);
                SCOPED_TRACE(sharp ? "sharp contact shadow" : "soft shadows");
                SCOPED_TRACE(see ? "a face the shadows show through" : "an opaque face");
                unsigned seed = 12345;
                const auto next = [&seed] {
                    seed = seed * 1103515245u + 12345u;
                    return ((seed >> 8) & 0xffff) / 65536.0;
                };
                MendedSurface surface(scale, {20, 16, 280, 300}, see ? Color::srgb(0.1, 0.1, 0.12, 0.7) : Body{}.fill);
                auto& [body, clock, host, kept] = surface;
                body.sharpContact = sharp;
                body.restyle(body.fill, body.corner);
                host.renderChanges(kept, scale, Color::black());
                for (int step = 0; step < 60; ++step) {
                    const int kind = static_cast<int>(next() * 4);
                    const double d = (next() - 0.5) * 3;
                    Rect r = body.frame;
                    if (kind == 0) r.height = std::clamp(r.height + d, 250.0, 360.0);
                    else if (kind == 1) r.width = std::clamp(r.width + d, 220.0, 290.0);
                    else if (kind == 2) r = {r.x - d / 2, r.y, std::clamp(r.width + d, 220.0, 290.0), r.height};
                    else r.height = std::clamp(r.height + std::round(d), 250.0, 360.0);
                    r.x = std::clamp(r.x, 5.0, 60.0);
                    SCOPED_TRACE(::testing::Message() << "step " << step << " to " << r.x << ", " << r.y << ", " << r.width << " x " << r.height);
                    body.set(r);
                    host.renderChanges(kept, scale, Color::black());
                    const std::size_t stale = differing(kept, body, scale);
                    EXPECT_EQ(stale, 0u);
                    if (stale != 0) break;  // what is stale stays so: the later steps say nothing more
                }
            }
}

// The soft shadows are a stacked pair: the outer one is blurred from its caster with the inner
// one drawn in, and kept for casters of other sizes. A fraction of a pixel more or less at the
// caster's far end must not change how the inner one is drawn there: each frame, mended over
// the one before or drawn by a fresh host, is what a first drawing of its size gives.
TEST(EdgeDamage, AStackedPairOfShadowsKeptFromOneSizeDrawsTheNextAsAFirstDrawingDoes) {
    const Rect start{20, 16, 280, 300};
    const std::vector<Rect> frames = {
        {20, 16, 280.79, 300}, {20, 16, 279.42, 300}, {20, 16, 280, 301.32}, {19.5, 16, 281, 300.5}, {20, 16, 280.25, 299.6},
    };
    for (const double scale : {1.0, 1.5, 2.0})
        for (const bool see : {false, true}) {
            SCOPED_TRACE(scale);
            SCOPED_TRACE(see ? "a face the shadows show through" : "an opaque face");
            MendedSurface surface(scale, start, see ? Color::srgb(0.1, 0.1, 0.12, 0.7) : Body{}.fill);
            auto& [body, clock, host, kept] = surface;
            for (const Rect& frame : frames) {
                SCOPED_TRACE(::testing::Message() << "to " << frame.x << ", " << frame.y << ", " << frame.width << " x " << frame.height);
                body.set(frame);
                host.renderChanges(kept, scale, Color::black());
                const Image first = drawnFirst(body, scale);
                EXPECT_EQ(differing(kept, first), 0u) << "the mended frame";
                ViewHost fresh(scene(body), hostSize);
                EXPECT_EQ(differing(fresh.render(scale, Color::black()), first), 0u) << "a fresh host's drawing";
            }
        }
}

// The inner shadow of a pair is the wider blur, so its straight sides need a longer caster
// before they are stretched than the outer's would alone. Each row walks a caster's width
// (its box, the body less 8 pt of padding) across the lengths at which the inner's sides and
// the outer's become long enough at that scale, so that the inner's plan switches while the
// outer's holds, and the reverse; every frame, mended or drawn afresh, is a first drawing.
TEST(EdgeDamage, AStackedPairDrawsAsAFirstDrawingWhereItsInnerShadowStartsToStretch) {
    using Shadow = Body::Shadow;
    struct Row {
        Shadow inner, outer;
        double scale;
        std::vector<double> boxWidths;
    };
    const Shadow wide{0.3, 20, 8}, soft{0.15, 10, 3}, sharp{0.26, 3, 3}, ambient{0.34, 14, 14}, contact{0.26, 3, 3};
    // At each scale the inner's sides stretch from a box of (20 inside 10) 162, 162, 172.5,
    // (14 inside 3) 139, 147.33, 139 and (20 inside 3) 171, 168.67, 171 pt; the outer's from
    // 205, 200.67, 205.5; 155, 156.67, 152.5; 173, 171.33, 170.5 pt. At scale 2 the sharp
    // contact is stretched from 170.5 while the wide blur inside it is not until 171.
    const std::vector<Row> rows = {
        {wide, soft, 1, {161.5, 162, 162.5, 161, 204.5, 205, 205.5, 204.75}},
        {wide, soft, 1.5, {161.5, 162, 162.4, 200.5, 200.67, 201, 200}},
        {wide, soft, 2, {172, 172.5, 173, 172.25, 205, 205.5, 206, 205.25}},
        {ambient, contact, 1, {138.5, 139, 139.5, 154.5, 155, 155.5, 154}},
        {ambient, contact, 1.5, {147, 147.33, 147.67, 156.33, 156.67, 157, 156}},
        {ambient, contact, 2, {138.5, 139, 139.5, 152, 152.5, 153, 152.25}},
        {wide, sharp, 1, {170.5, 171, 171.5, 172.5, 173, 173.5, 172}},
        {wide, sharp, 1.5, {168.33, 168.67, 169, 171, 171.33, 171.67, 170.67}},
        {wide, sharp, 2, {170.5, 171, 170.5, 171.5, 170.5, 171, 170, 171.5}},
    };
    for (const Row& row : rows)
        for (const bool see : {false, true}) {
            SCOPED_TRACE(::testing::Message() << row.inner.radius << " inside " << row.outer.radius << " at scale " << row.scale);
            SCOPED_TRACE(see ? "a face the shadows show through" : "an opaque face");
            Body body;
            body.pair = {row.inner, row.outer};
            if (see) body.fill = Color::srgb(0.1, 0.1, 0.12, 0.7);
            body.frame = {20, 16, row.boxWidths.back() + 8, 300};
            ManualFrameClock clock;
            ViewHost host(scene(body), hostSize, &clock);
            Image kept;
            host.renderChanges(kept, row.scale, Color::black());
            for (const double width : row.boxWidths) {
                SCOPED_TRACE(::testing::Message() << "a box " << width << " pt wide");
                body.set({20, 16, width + 8, 300});
                host.renderChanges(kept, row.scale, Color::black());
                const Image first = drawnFirst(body, row.scale);
                EXPECT_EQ(differing(kept, first), 0u) << "the mended frame";
                ViewHost fresh(scene(body), hostSize);
                EXPECT_EQ(differing(fresh.render(row.scale, Color::black()), first), 0u) << "a fresh host's drawing";
            }
        }
}

TEST(EdgeDamage, AnOutlineOfItsOwnDamagesAllItCovers) {
    Body body;
    body.outlineOfItsOwn();
    ManualFrameClock clock;
    ViewHost host(scene(body), hostSize, &clock);
    Image kept;
    host.renderChanges(kept, 2, Color::black());
    for (const double height : {300.5, 301.25}) {
        SCOPED_TRACE(height);
        const auto [before, stats, drawn] = heightTo(height, body, host, kept);
        // Its fill and line are drawn again wherever they lie.
        EXPECT_GE(stats.damagedArea, before.united(body.frame).width * before.united(body.frame).height);
        EXPECT_LE(drawn.minY(), body.frame.minY());
    }
}

TEST(EdgeDamage, AClipThatGrowsOverWhatItHoldsShowsWhatItUncovers) {
    struct Room : ObservableObject {
        double height = 60;
        void set(double h) { assign(height, h); }
    } room;
    const auto view = [&room] {
        return Component<int>("Room", 0, [&room](const int&, ViewContext& context) {
                   context.observe(room);
                   // Kept as it is while the room changes: only the clip says what shows.
                   View held = Component<int>("Held", 0, [](const int&, ViewContext&) {
                       return VStack({ColorFill(Color::srgb(0.2, 0.6, 0.3)).frame(100, 50), ColorFill(Color::srgb(0.7, 0.2, 0.5)).frame(100, 150)},
                                     HorizontalAlignment::center, 0);
                   });
                   return held.frame(100, room.height, Alignment::top()).clipShape(Shape::roundedRectangle(10));
               })
            .frame(160, 240, Alignment::top());
    };
    for (const double scale : {1.0, 2.0}) {
        SCOPED_TRACE(scale);
        room.height = 60;
        ManualFrameClock clock;
        ViewHost host(view(), {160, 240}, &clock);
        Image kept;
        host.renderChanges(kept, scale, Color::black());
        for (const double height : {60.4, 75.0, 120.25, 90.0, 89.6}) {
            SCOPED_TRACE(height);
            room.set(height);
            host.renderChanges(kept, scale, Color::black());
            ViewHost fresh(view(), {160, 240});
            const Image whole = fresh.render(scale, Color::black());
            std::size_t count = 0;
            for (std::size_t i = 0; i < whole.words().size(); ++i) count += whole.words()[i] != kept.words()[i];
            EXPECT_EQ(count, 0u);
        }
    }
}

// A rounded body whose side moves by a fraction of a point draws again around the corners of
// that side and along the side itself, not the whole band its corners reach into: a spring's
// last steps move a panel's outline by tenths of a point along sides hundreds of points long.
TEST(EdgeDamage, ASideMovedByAFractionDrawsItsCornersAndAThinStripAlongIt) {
    struct Card : ObservableObject {
        Size size{240, 300};
        void set(Size s) { assign(size, s); }
    } card;
    const Shape outline = Shape::roundedRectangle(14, CornerStyle::continuous);
    const auto view = [&] {
        return Component<int>("Card", 0, [&card, outline](const int&, ViewContext& context) {
                   context.observe(card);
                   return Fill(outline, Color::srgb(0.1, 0.1, 0.12)).overlay(StrokeBorder(outline, Color::white(0.3), 1)).frame(card.size.width, card.size.height);
               })
            .padding(EdgeInsets{20, 30, 0, 0})
            .frame(hostSize.width, hostSize.height, Alignment::topLeading());
    };
    const double reach = *outline.cornerReach();
    ManualFrameClock clock;
    ViewHost host(ZStack({ColorFill(ground), view()}, Alignment::topLeading()), hostSize, &clock);
    Image kept;
    host.renderChanges(kept, 2, Color::black());
    for (const Size size : {Size{240.3, 300}, Size{240.3, 300.4}, Size{239.8, 300.4}, Size{239.8, 299.9}}) {
        SCOPED_TRACE(testing::Message() << size.width << "x" << size.height);
        card.set(size);
        const UpdateStats stats = host.update();
        host.renderChanges(kept, 2, Color::black());
        // Whole points around two corners of each side that moved, and a few along it: far
        // less than a band as deep as the corners along the whole of each.
        EXPECT_GT(stats.damagedArea, 0);
        EXPECT_LT(stats.damagedArea, 0.5 * reach * (size.width + size.height));
        ViewHost fresh(ZStack({ColorFill(ground), view()}, Alignment::topLeading()), hostSize);
        const Image whole = fresh.render(2, Color::black());
        std::size_t count = 0;
        for (std::size_t i = 0; i < whole.words().size(); ++i) count += whole.words()[i] != kept.words()[i];
        EXPECT_EQ(count, 0u);
    }
}

// A clip too small to know its band (a collapsed notch), holding content far larger than
// itself: as the clip springs by fractions of a point, what is drawn again stays within its
// outline, where the content changes alone what shows, and the mended picture is a fresh host's.
TEST(EdgeDamage, AClipSmallerThanWhatItHoldsDrawsAgainOnlyWithinItsOutline) {
    struct Notch : ObservableObject {
        Size size{180, 32};
        void set(Size s) { assign(size, s); }
    } notch;
    const auto view = [&notch] {
        return Component<int>("Notch", 0, [&notch](const int&, ViewContext& context) {
                   context.observe(notch);
                   View held = Component<int>("Held", 0, [](const int&, ViewContext&) {
                       return VStack({ColorFill(Color::srgb(0.2, 0.6, 0.3)).frame(400, 50), ColorFill(Color::srgb(0.7, 0.2, 0.5)).frame(400, 250)},
                                     HorizontalAlignment::center, 0);
                   });
                   return ZStack({held.frame(400, 300, Alignment::top())}, Alignment::top())
                       .frame(notch.size.width, notch.size.height, Alignment::top())
                       .clipShape(Shape::roundedRectangle(20, CornerStyle::continuous));
               })
            .frame(420, 320, Alignment::top());
    };
    for (const double scale : {1.0, 2.0}) {
        SCOPED_TRACE(scale);
        notch.size = {180, 32};
        ManualFrameClock clock;
        ViewHost host(view(), {420, 320}, &clock);
        Image kept;
        host.renderChanges(kept, scale, Color::black());
        Size before = notch.size;
        for (const Size size : {Size{180.2, 32.3}, Size{179.9, 31.8}, Size{181, 33.4}, Size{180, 32}}) {
            SCOPED_TRACE(testing::Message() << size.width << "x" << size.height);
            notch.set(size);
            const Rect drawn = host.renderChanges(kept, scale, Color::black());
            // The outlines before and after lie centred at the top; a few points more for their
            // soft edges and the whole pixels a window mends, far less than the 400 by 300 held.
            const double widest = std::max(before.width, size.width), tallest = std::max(before.height, size.height);
            EXPECT_GE(drawn.minX(), (420 - widest) / 2 - 4);
            EXPECT_LE(drawn.maxX(), (420 + widest) / 2 + 4);
            EXPECT_LE(drawn.maxY(), tallest + 4);
            EXPECT_FALSE(drawn.isEmpty());
            ViewHost fresh(view(), {420, 320});
            const Image whole = fresh.render(scale, Color::black());
            std::size_t count = 0;
            for (std::size_t i = 0; i < whole.words().size(); ++i) count += whole.words()[i] != kept.words()[i];
            EXPECT_EQ(count, 0u);
            before = size;
        }
    }
}

}  // namespace
}  // namespace platform::ui
