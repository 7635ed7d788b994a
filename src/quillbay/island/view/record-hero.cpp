#include "quillbay/island/view/record-hero.hpp"

#include <algorithm>
#include <vector>

#include "platform/ui/announcer.hpp"
#include "platform/ui/canvas.hpp"
#include "platform/ui/state.hpp"
#include "quillbay/design/cross-fade.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "quillbay/design/system-accent.hpp"
#include "quillbay/island/model/island-rules.hpp"
#include "quillbay/island/view/recording-tab.hpp"
#include "quillbay/island/view/saving-arc.hpp"
#include "quillbay/island/view/session-slice.hpp"
#include "quillbay/panel/model/presentation.hpp"
#include "quillbay/recording/model/session-model.hpp"
#include "quillbay/recording/model/session.hpp"
#include "quillbay/island/model/island-texts.hpp"

namespace quillbay {

using namespace platform::ui;

namespace {

// The soft glow behind the disc: the tint at 0.34 out to 30 pt, fading to nothing at 58.
View haloGlow(Color tint) {
    return Canvas([tint](GraphicsContext& context, Size size) {
               const Point centre{size.width / 2, size.height / 2};
               auto disc = [&](double radius) {
                   Path path;
                   path.addEllipse({centre.x - radius, centre.y - radius, 2 * radius, 2 * radius});
                   return path;
               };
               context.fill(disc(30), tint.opacity(0.34));
               // The fade as rings a point wide, each at the gradient's value at its middle.
               for (double r = 30; r < 58; r += 1) {
                   Path ring = disc(r + 1);
                   ring.addPath(disc(r));
                   ring.fillRule = FillRule::evenOdd;
                   context.fill(ring, tint.opacity(0.34 * (58 - (r + 0.5)) / 28));
               }
           })
        .frame(120, 120)
        .allowsHitTesting(false);
}

// Breathes in and out over 4.4 s from the moment it is shown.
View breathingHalo(Color tint, double strength) {
    return Component<double>("BreathingHalo", strength, [tint](const double& strength, ViewContext& context) {
        auto inhaled = context.state("inhaled", false);
        context.onAppear([inhaled] { inhaled.set(true); });
        const Animation breath = Animation::easeInOut(2.2).repeatForever(true);
        const DrawnValue breathIn = context.drawnAnimated("breath", inhaled.get() ? 1.0 : 0.0, breath);
        return haloGlow(tint)
            .scaleEffect(breathIn.map([](double b) { return 0.95 + 0.15 * b; }))
            .opacity(breathIn.map([strength](double b) { return (0.5 + 0.5 * b) * strength; }));
    });
}

// The green ring thrown out once a recording is saved: shown at 0.65, it grows to 1.7
// times the disc and fades after 0.09 s.
View burstRing() {
    return Component<int>("BurstRing", 0, [](const int&, ViewContext& context) {
        auto thrown = context.state("thrown", false);
        context.onAppear([thrown] { thrown.set(true); });
        const Animation out = Animation::easeOut(0.65).delay(0.09);
        const double scale = context.animated("scale", thrown.get() ? 1.7 : 1.0, out);
        const double opacity = context.animated("opacity", thrown.get() ? 0.0 : 0.65, out);
        return Stroke(Shape::circle(), Ink::sage, 2).frame(HeroDisc::side, HeroDisc::side).scaleEffect(scale).opacity(opacity).allowsHitTesting(false);
    });
}

// The stage's previous value, kept without redrawing.
struct StageMemory {
    HeroStage stage;
    int bursts = 0;
};

}  // namespace

Color heroRingColor(HeroStage stage, bool hot) {
    switch (stage) {
    case HeroStage::ready: return Ink::live.opacity(hot ? 0.9 : 0.45);
    case HeroStage::preparing:
    case HeroStage::saving: return Ink::lilac.opacity(0.22);
    case HeroStage::starting: return Ink::live.opacity(0.3);
    case HeroStage::recording: return Ink::live.opacity(hot ? 1.0 : 0.6);
    case HeroStage::saved: return Ink::sage;
    }
    return Ink::live;
}

View HeroGlow::body() const {
    return Component<HeroGlow>("HeroGlow", *this, [](const HeroGlow& glow, ViewContext&) {
        const HeroHalo halo = heroHalo(glow.stage, glow.hot, glow.level, glow.animates, glow.reduceMotion);
        if (halo.kind == HeroHalo::Kind::breathing) return breathingHalo(Ink::live, halo.opacity);
        if (halo.kind == HeroHalo::Kind::glow) return haloGlow(Ink::live).scaleEffect(halo.scale).opacity(halo.opacity);
        return View();
    });
}

View HeroDisc::body() const {
    return Component<HeroDisc>("HeroDisc", *this, [](const HeroDisc& disc, ViewContext& context) {
        const bool reduce = context.environment(StandardEnvironment::reduceMotion);
        const bool pressed = context.environment(heroPressed) || disc.keyDip;
        const bool focused = context.environment(heroFocused);
        const HeroStage stage = disc.stage;

        // A change of stage (never the first one shown) is announced; saved throws the burst.
        auto memory = context.state("memory", std::make_shared<StageMemory>(StageMemory{stage, 0}));
        StageMemory& seen = *memory.get();
        if (seen.stage != stage) {
            seen.stage = stage;
            if (stage == HeroStage::recording) Announcer::shared().announce("Recording");
            if (stage == HeroStage::saved) {
                if (disc.animates && !reduce) ++seen.bursts;
                Announcer::shared().announce("Recording saved");
            }
        }

        const Animation stageMotion = reduce ? Animation::easeInOut(0.22) : Animation::spring(0.42, 0.7);
        const Animation hotMotion = Animation::easeOut(0.14);
        // Whichever changed last sets how the shared looks move.
        auto last = context.state("lastInputs", std::make_shared<std::pair<HeroStage, bool>>(stage, disc.hot));
        const bool stageChanged = last.get()->first != stage;
        *last.get() = {stage, disc.hot};
        const Animation lookMotion = stageChanged ? stageMotion : hotMotion;

        std::vector<View> layers;
        // Whether there is a glow at all does not hang on the level.
        const HeroGlow glow{stage, disc.level, disc.hot, disc.animates, reduce};
        if (heroHalo(stage, disc.hot, disc.level, disc.animates, reduce).kind != HeroHalo::Kind::none)
            layers.push_back(disc.liveGlow ? (*disc.liveGlow)(glow) : View(glow));

        const Color ring = context.animatedColor("ring", heroRingColor(stage, disc.hot), lookMotion);
        layers.push_back(StrokeBorder(Shape::circle(), ring, 2.5).frame(side, side));

        const double arcOpacity = context.animated("arc", stage == HeroStage::preparing || stage == HeroStage::saving ? 1.0 : 0.0, stageMotion);
        if (arcOpacity > 0) layers.push_back(View(SavingArc{disc.animates && !reduce, disc.animates && reduce, 2.5, side}).opacity(arcOpacity));

        // The green disc and its check grow in as the stage becomes saved.
        const bool saved = stage == HeroStage::saved;
        const double fillScale = context.animated("fillScale", saved || reduce ? 1.0 : 0.55, stageMotion);
        const double checkScale = context.animated("checkScale", saved || reduce ? 1.0 : 0.3, stageMotion);
        const double savedOpacity = context.animated("savedOpacity", saved ? 1.0 : 0.0, stageMotion);
        layers.push_back(ZStack({Fill(Shape::circle(), Ink::sage).scaleEffect(fillScale).opacity(savedOpacity),
                                 SymbolImage("checkmark")
                                     .font(Font::system(32, FontWeight::bold))
                                     .foregroundColor(Ink::brandInk)
                                     .scaleEffect(checkScale)
                                     .opacity(savedOpacity)})
                             .frame(side, side));

        const HeroCore core = heroCore(stage, disc.hot);
        if (reduce) {
            // Under reduce motion the old core gives way to the new one without morphing.
            const double fade = context.animated("coreFade", 1.0, stageMotion);
            layers.push_back(Fill(Shape::roundedRectangle(core.corner, CornerStyle::circular), Ink::live)
                                 .frame(core.side, core.side)
                                 .opacity(core.opacity * fade)
                                 .id(heroTitle(stage)));
        } else {
            const double coreSide = context.animated("coreSide", core.side, lookMotion);
            const double coreCorner = context.animated("coreCorner", core.corner, lookMotion);
            const double coreOpacity = context.animated("coreOpacity", core.opacity, lookMotion);
            layers.push_back(Fill(Shape::roundedRectangle(coreCorner, CornerStyle::circular), Ink::live)
                                 .frame(coreSide, coreSide)
                                 .opacity(coreOpacity));
        }
        if (seen.bursts > 0) layers.push_back(burstRing().id("burst-" + std::to_string(seen.bursts)));
        if (focused)
            layers.push_back(StrokeBorder(Shape::circle(), panelFocusRing(context.environment(offscreenRender)), 3).frame(focusSide, focusSide));

        const Animation pressMotion = reduce ? Animation::easeOut(0.1) : Animation::spring(0.26, 0.52);
        const double scale = context.animated("pressScale", pressed && !reduce ? 0.9 : 1.0, pressMotion);
        const double opacity = context.animated("pressOpacity", pressed && reduce ? 0.8 : 1.0, pressMotion);
        return ZStack(std::move(layers)).frame(side, side).scaleEffect(scale).opacity(opacity).accessibilityHidden();
    });
}

namespace {

View glyphLine(const std::string& symbol, Color tint, const std::string& text, Color ink) {
    return HStack({SymbolImage(symbol).font(Hero::subtitleGlyph).foregroundColor(tint).accessibilityHidden(),
                   Text(text).font(Hero::subtitle).foregroundColor(ink).lineLimit(1).truncationMode(TruncationMode::tail)},
                  VerticalAlignment::center, 4);
}

View captionTitle(const HeroTitle& c) {
    const std::string text = heroCaptionTitle(c.stage, c.elapsedSeconds);
    switch (c.stage) {
    case HeroStage::ready: return Text(text).font(Hero::title).foregroundColor(Ink::primary).accessibilityHidden();
    case HeroStage::starting: return Text(text).font(Hero::title).foregroundColor(Ink::secondary);
    case HeroStage::recording:
        return Text(text)
            .font(Hero::clock)
            .foregroundColor(Ink::primary)
            .accessibilityElement(AccessibilityChildren::ignore)
            .accessibilityLabel("Recording time")
            .accessibilityValue(heroSpeech(c.elapsedSeconds));
    case HeroStage::saved: return Text(text).font(Hero::title).foregroundColor(Ink::sage);
    case HeroStage::preparing:
    case HeroStage::saving: return Text(text).font(Hero::title).foregroundColor(Ink::primary);
    }
    return View();
}

View captionSubtitle(const HeroCaption& c) {
    switch (c.stage) {
    case HeroStage::ready: return glyphLine("mic.fill", Ink::coral, c.device, c.hot ? Ink::secondary : Ink::tertiary);
    case HeroStage::preparing:
        return glyphLine("lock.fill", Ink::lilac, std::string(island::texts::preparing), Ink::tertiary);
    case HeroStage::starting: return glyphLine("mic.fill", Ink::coral, island::texts::starting, Ink::tertiary);
    case HeroStage::recording: {
        std::vector<View> row{View(RecordingDot{c.visible}).accessibilityHidden(), glyphLine("mic.fill", Ink::coral, c.device, Ink::secondary)};
        if (c.hasSystemChannel)
            row.push_back(glyphLine("speaker.wave.2.fill", Ink::sky, island::texts::systemAudio, Ink::secondary).help(island::texts::systemAudioHelp));
        if (c.captureScreen) row.push_back(glyphLine("display", Ink::sky, "Screen", Ink::secondary).help("Also recording the screen"));
        return HStack(std::move(row), VerticalAlignment::center, 12);
    }
    case HeroStage::saving:
        return glyphLine("arrow.down.doc.fill", Ink::lilac, "Writing the audio and the transcript to your library", Ink::tertiary);
    case HeroStage::saved: return Text(heroSavedLine(c.elapsedSeconds)).font(Hero::subtitle).foregroundColor(Ink::tertiary).lineLimit(1);
    }
    return View();
}

// On a stage change the old lines fade out while the new ones fade in.
const Animation captionFade = Animation::easeInOut(0.2);

}  // namespace

View HeroTitle::body() const {
    return Component<HeroTitle>("HeroTitle", *this, [](const HeroTitle& title, ViewContext&) {
        return CrossFade(heroTitle(title.stage), captionTitle(title), captionFade).frame(std::nullopt, 34);
    });
}

View HeroCaption::body(View title) const {
    return VStack({std::move(title), CrossFade(heroTitle(stage), captionSubtitle(*this), captionFade).frame(std::nullopt, 16)},
                  HorizontalAlignment::center, 0);
}

namespace {

struct HeroButtonProps {
    RecordHero hero;
};

// One pending keyboard dip: it notes when it was first drawn and, 0.11 s later, fires once.
View dipTimer(int number, std::function<void()> fire) {
    return Component<int>("HeroDip", number, [fire](const int&, ViewContext& context) {
               auto started = context.state("started", std::make_shared<std::optional<double>>());
               const double now = context.timeline(true);
               auto& start = *started.get();
               if (!start) start = now;
               if (now - *start < RecordHero::dipSeconds) return View();
               return Component<int>("HeroDipFire", 0, [fire](const int&, ViewContext& inner) {
                   inner.onAppear(fire);
                   return View();
               });
           })
        .id("dip-" + std::to_string(number));
}

}  // namespace

View RecordHero::body() const {
    return Component<HeroButtonProps>("RecordHero", HeroButtonProps{*this}, [](const HeroButtonProps& props, ViewContext& context) {
        const RecordHero& hero = props.hero;
        const bool offscreen = context.environment(offscreenRender);
        const bool reduce = context.environment(StandardEnvironment::reduceMotion);
        auto hoveringDisc = context.state("hoveringDisc", false);
        auto hoveringCaption = context.state("hoveringCaption", false);
        auto keyDip = context.state("keyDip", false);
        auto pressed = context.state("pressed", false);
        auto focused = context.state("focused", false);
        auto dips = context.state("dips", std::vector<int>());
        auto nextDip = context.state("nextDip", std::make_shared<int>(0));

        const HeroStage stage = hero.stage;
        const bool enabled = heroEnabled(stage);
        const bool hot = heroHot(stage, hoveringDisc.get(), hoveringCaption.get());
        const auto action = hero.action;
        auto press = [action] {
            if (action) action();
        };
        auto dipAndPress = [press, reduce, keyDip, dips, nextDip] {
            if (reduce) return press();
            keyDip.set(true);
            std::vector<int> pending = dips.get();
            pending.push_back(++*nextDip.get());
            dips.set(std::move(pending));
        };

        const HeroCaption captionLines{stage, hero.device, hero.elapsedSeconds, hero.hasSystemChannel, hero.captureScreen, hot, hero.isVisible};
        const HeroTitle title{stage, hero.elapsedSeconds};
        View caption = captionLines.body(hero.liveTitle ? hero.liveTitle(title) : View(title));
        View captionLayer = VStack({ColorFill(Color::clear()).frame(0, 88).allowsHitTesting(false), caption}, HorizontalAlignment::center, 0)
                                .accessibilityHidden(stage == HeroStage::ready);

        const HeroDisc disc{stage, hero.level, hot, keyDip.get(), hero.isVisible && !offscreen};
        View discView = (hero.liveDisc ? hero.liveDisc(disc) : View(disc))
                            .environment(heroPressed, pressed.get())
                            .environment(heroFocused, focused.get())
                            .onHover([hoveringDisc](bool inside) { hoveringDisc.set(inside); });
        View captionArea = ColorFill(Color::clear())
                               .frame(HeroHitShape::captionWidth, 58)
                               .onHover([hoveringCaption](bool inside) { hoveringCaption.set(inside); });
        View label = VStack({discView, captionArea}, HorizontalAlignment::center, 0)
                         .frame(HeroHitShape::captionWidth, 138, Alignment::top())
                         .contentShape(HeroHitShape{stage == HeroStage::ready}.shape());
        View button = label.help(heroTitle(stage));
        if (enabled) {
            button = button.onPress([pressed](bool down) { pressed.set(down); })
                         .onTapGesture(press)
                         .focusable([focused](bool on) { focused.set(on); })
                         .onKeyPress([dipAndPress](const KeyPress& key) {
                             if (key.key != Key::space && key.key != Key::enter) return false;
                             dipAndPress();
                             return true;
                         })
                         .accessibilityElement(AccessibilityChildren::ignore)
                         .accessibilityRole(AccessibilityRole::button)
                         .accessibilityLabel(heroTitle(stage))
                         .accessibilityAction("press", press)
                         .focusEffectDisabled();  // the disc draws its own ring
            const std::string hint = heroHint(stage, hero.device);
            if (!hint.empty()) button = button.accessibilityHint(hint);
        } else {
            button = button.accessibilityHidden();
        }

        std::vector<View> layers{captionLayer, button};
        // Each keyboard dip ends with the dip lifted and the press.
        for (int number : dips.get())
            layers.push_back(dipTimer(number, [keyDip, dips, number, press] {
                keyDip.set(false);
                std::vector<int> pending = dips.get();
                pending.erase(std::remove(pending.begin(), pending.end(), number), pending.end());
                dips.set(std::move(pending));
                press();
            }));
        return ZStack(std::move(layers), Alignment::top());
    });
}

View LiveRecordHero(std::shared_ptr<SessionModel> session, std::shared_ptr<Presentation> presentation) {
    struct Models {
        std::shared_ptr<SessionModel> session;
        std::shared_ptr<Presentation> presentation;
        bool operator==(const Models& o) const { return session.get() == o.session.get() && presentation.get() == o.presentation.get(); }
    };
    // All the control shows but the meter's level and, while recording, the clock's seconds:
    // those reach the disc and the title through followers of their own.
    struct HeroSlice {
        HeroStage stage = HeroStage::ready;
        std::string device;
        std::int64_t elapsedSeconds = 0;  // none while recording
        bool hasSystemChannel = false;
        bool captureScreen = false;
        bool contentShown = false;
        bool isVisible = false;
        std::shared_ptr<SessionModel> model;  // the one a press and the disc's and clock's followers read
        bool operator==(const HeroSlice&) const = default;
    };
    return Component<Models>("LiveRecordHero", Models{std::move(session), std::move(presentation)}, [](const Models& m, ViewContext& context) {
        context.observe(*m.presentation);
        const Presentation& p = *m.presentation;
        const bool shown = p.contentShown();
        const bool visible = p.mode() == Presentation::Mode::recorder && shown;
        return followSession<HeroSlice>(
            "RecordHeroSlice", m.session,
            [shown, visible, model = m.session](const Session& s) {
                HeroSlice slice;
                slice.model = model;
                slice.stage = heroStage(s.phase.get().panelPhase(), s.recordBlock());
                slice.device = s.inputDeviceName.get();
                if (slice.stage != HeroStage::recording) slice.elapsedSeconds = s.elapsedSeconds.get();
                slice.hasSystemChannel = s.hasSystemChannel.get();
                slice.captureScreen = s.captureScreen.get();
                slice.contentShown = shown;
                slice.isVisible = visible;
                return slice;
            },
            [](const HeroSlice& slice) {
                const std::shared_ptr<SessionModel>& session = slice.model;
                RecordHero hero;
                hero.stage = slice.stage;
                hero.device = slice.device;
                hero.elapsedSeconds = slice.elapsedSeconds;
                hero.hasSystemChannel = slice.hasSystemChannel;
                hero.captureScreen = slice.captureScreen;
                hero.isVisible = slice.isVisible;
                // The press reads the phase when it runs, a keyboard dip's too.
                hero.action = [weak = std::weak_ptr<SessionModel>(session)] {
                    auto model = weak.lock();
                    if (!model) return;
                    Session& live = model->session();
                    switch (recordToggle(live.phase.get().panelPhase(), live.recordBlock().has_value())) {
                    case RecordToggle::stop: live.stop(); break;
                    case RecordToggle::start: live.start(); break;
                    case RecordToggle::nothing: break;
                    }
                };
                // One glow for as long as the slice holds, so that the disc's props stay equal.
                auto glow = std::make_shared<const std::function<View(const HeroGlow&)>>([session, shown = slice.contentShown](const HeroGlow& inputs) {
                    return followSession<HeroGlow>(
                        "HeroLevel", session,
                        [inputs, shown](const Session& s) {
                            HeroGlow live = inputs;
                            live.level = shown ? s.level.get() : 0.0f;
                            return live;
                        },
                        [](const HeroGlow& live) { return View(live); });
                });
                hero.liveDisc = [glow](const HeroDisc& disc) {
                    HeroDisc live = disc;
                    live.liveGlow = glow;
                    return View(live);
                };
                hero.liveTitle = [session](const HeroTitle& title) {
                    return followSession<HeroTitle>(
                        "HeroClock", session,
                        [title](const Session& s) {
                            HeroTitle live = title;
                            live.elapsedSeconds = s.elapsedSeconds.get();
                            return live;
                        },
                        [](const HeroTitle& live) { return View(live); });
                };
                return View(hero);
            });
    });
}

}  // namespace quillbay
