/*
 * Turns the state of a UseWithAIModel into the window's views and texts. The title, subtitle,
 * notice and first focus are worked out from the model by static functions, and body() observes
 * the model and its sources, so a change there draws them anew. One Notice feeds both the badge on
 * the header plate and the spoken report. The step's id needs care: it names an app while a mode
 * is being chosen and a mode during the steps, so the lookups differ. Decisions leave through
 * onAction; nothing here changes the model.
 */
#include "quillbay/ai/view/use-with-ai-view.hpp"

#include <limits>

#include "platform/folders/folders.hpp"
#include "platform/ui/announcer.hpp"
#include "platform/ui/state.hpp"
#include "quillbay/ai/model/ask-ai-words.hpp"
#include "quillbay/ai/model/installed-ai-apps.hpp"
#include "quillbay/ai/view/use-with-ai-blocks.hpp"
#include "quillbay/ai/view/use-with-ai-ink.hpp"
#include "quillbay/ai/model/use-with-ai-model.hpp"
#include "quillbay/ai/view/use-with-ai-steps.hpp"
#include "quillbay/design/focus-visibility.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "quillbay/design/type-scale.hpp"
#include "quillbay/design/when-shown.hpp"
#include "quillbay/ai/model/ai-texts.hpp"

namespace quillbay {

using namespace platform::ui;
using Step = UseWithAIModel::Step;
using Result = UseWithAIModel::Result;
using Control = UseWithAIView::Control;
using Notice = UseWithAIView::Notice;

namespace {

// The sum below mirrors the paddings in body(): 36 above, 16 below, 1 for the rule, 12 over the
// footer and 26 for its row, which leaves 573 of the 664. Changing one of those paddings means
// changing the sum too, or the content no longer fills the height exactly.
constexpr double windowHeight = 664;
constexpr double footerRowHeight = 26;
// What the window leaves the scroll region: the insets, the rule and the footer's row.
constexpr double scrollRegionHeight = windowHeight - 36 - 16 - 1 - 12 - footerRowHeight;
constexpr double headerPlateSize = 80;

// The pointer is borrowed, not owned, and null when no app has the id; each caller tests it before
// use.
const AIApp* appOf(const UseWithAIModel& model, const std::string& id) {
    for (const AIApp& app : model.catalogue())
        if (app.id == id) return &app;
    return nullptr;
}

// Empty when the app is not installed. The plate is still drawn then, with no installed entry
// handed to it.
std::optional<InstalledAIApp> installedEntry(const UseWithAIModel& model, const std::string& appID) {
    const auto& installed = model.installed();
    if (auto found = installed.find(appID); found != installed.end()) return found->second;
    return std::nullopt;
}

// A copied result without its copy counts as no transcript; the test of result.copy has to come
// before the dereference.
bool isTranscriptCopy(const Result& result) {
    return result.kind == Result::Kind::copied && result.copy &&
           std::holds_alternative<AskAI::Copied::Transcript>(result.copy->kind);
}

// An empty view means that the step's id is not in the catalogue; header() then leaves out the
// plate and the gap under it.
View headerPlate(const UseWithAIModel& model) {
    const Step& step = model.step();
    switch (step.kind) {
    case Step::Kind::chooseApp: return GlyphPlate{"sparkles", UseWithAIInk::accent, headerPlateSize};
    case Step::Kind::chooseMode:
        if (const AIApp* app = appOf(model, step.id)) return AIAppPlate{*app, installedEntry(model, app->id), headerPlateSize};
        return {};
    case Step::Kind::steps:
        // Here step.id is a mode's id, so the app is reached through the mode instead of through
        // appOf().
        if (const auto found = AskAI::lookup(step.id, model.catalogue()))
            return AIAppPlate{found->app, installedEntry(model, found->app.id), headerPlateSize};
        return {};
    }
    return {};
}

// The badge in its black ring, 4 points past the plate's bottom-trailing corner.
View badge(const Notice& notice) {
    // Needs notice.badge to hold a symbol, which header() tests first. The tinted disc is 18
    // points wide, and 2 points of padding on each side make the window-coloured disc behind it
    // 22, so the ring is what sticks out.
    return SymbolImage(*notice.badge)
        .font(TypeScale::microGlyph)
        .foregroundColor(UseWithAIInk::onAccent)
        .frame(18, 18)
        .background(Fill(Shape::circle(), notice.tint))
        .padding(2)
        .background(Fill(Shape::circle(), UseWithAIInk::window))
        .offset(4, 4);
}

View header(const UseWithAIModel& model, const std::optional<Notice>& notice) {
    // The plate is settled first because the badge overlay, the list of items and the title's top
    // inset all depend on whether it is empty.
    View plate = headerPlate(model);
    if (!plate.isEmpty() && model.step().kind == Step::Kind::steps && notice && notice->badge)
        plate = plate.overlay(badge(*notice), Alignment::bottomTrailing());
    std::vector<View> items;
    if (!plate.isEmpty()) items.push_back(plate.accessibilityHidden());
    // The 12 points above the title separate it from the plate; without a plate they drop to 0 and
    // the title moves up.
    items.push_back(Text(UseWithAIView::title(model))
                        .font(TypeScale::title)
                        .foregroundColor(UseWithAIInk::title)
                        .multilineTextAlignment(TextAlignment::center)
                        .fixedSize(false, true)
                        .accessibilityAddTraits(AccessibilityTrait::heading)
                        .padding(EdgeInsets{plate.isEmpty() ? 0.0 : 12.0, 0, 0, 0}));
    if (const auto subtitle = UseWithAIView::subtitle(model))
        items.push_back(Text(*subtitle)
                            .font(TypeScale::body)
                            .foregroundColor(UseWithAIInk::body)
                            .multilineTextAlignment(TextAlignment::center)
                            .fixedSize(false, true)
                            .padding(EdgeInsets{4, 16, 0, 16}));
    return VStack(std::move(items), HorizontalAlignment::center, 0)
        .frame(FrameSpec().maxWidth(infinity))
        .accessibilityElement(AccessibilityChildren::contain);
}

// The key by which body() tells one step from another. The kind is part of it, so an app and a
// mode that share an id still count as different steps.
std::string stepIdentity(const Step& step) {
    switch (step.kind) {
    case Step::Kind::chooseApp: return "chooseApp";
    case Step::Kind::chooseMode: return "chooseMode:" + step.id;
    case Step::Kind::steps: return "steps:" + step.id;
    }
    return {};
}

}  // namespace

// With an app "Foo" and the modes "Foo Chat", "Foo Desktop" and "Web", the names become "Chat",
// "Desktop" and "Web" and the line reads "Chat, Desktop or Web".
std::string UseWithAIView::appLine(const AIApp& app) {
    if (app.modes.empty()) return {};
    if (app.modes.size() == 1) return app.modes.front().summary;
    // The space belongs to the prefix: a mode "Foobar" of the app "Foo" keeps its whole name, and
    // so does a mode named just "Foo", which would otherwise become empty.
    const std::string prefix = app.name + " ";
    std::vector<std::string> names;
    for (const AIMode& mode : app.modes)
        names.push_back(mode.name.starts_with(prefix) ? mode.name.substr(prefix.size()) : mode.name);
    std::string line;
    // Stops before the last name, which the return adds after " or ". At least two names exist
    // here, since the shorter lists returned above.
    for (std::size_t i = 0; i + 1 < names.size(); ++i) line += (i == 0 ? "" : ", ") + names[i];
    return line + " or " + names.back();
}

UseWithAIView::PathLine UseWithAIView::pathLine(const std::string& label, const std::filesystem::path& path) {
    return {label + "  " + platform::abbreviatingHome(path), label + ": " + path.string()};
}

// Also the sentence announced when the step changes. A steps step whose mode is not in the
// catalogue falls through to the app question, and a mode question whose app is not found says
// "it" for the name.
std::string UseWithAIView::title(const UseWithAIModel& model) {
    const Step& step = model.step();
    switch (step.kind) {
    case Step::Kind::chooseApp: break;
    case Step::Kind::chooseMode: {
        const AIApp* app = appOf(model, step.id);
        return "How do you use " + (app ? app->name : std::string("it")) + "?";
    }
    case Step::Kind::steps:
        if (const auto found = AskAI::lookup(step.id, model.catalogue())) return "Next, in " + found->mode.name;
        break;
    }
    return "Which AI app do you use?";
}

// No value means no subtitle line at all in the header, as for a steps step whose mode is not
// found.
std::optional<std::string> UseWithAIView::subtitle(const UseWithAIModel& model) {
    const Step& step = model.step();
    switch (step.kind) {
    case Step::Kind::chooseApp: return "Quillbay gets your recordings ready for it. You only choose once.";
    case Step::Kind::chooseMode: return ai::texts::chooseModeSubtitle;
    case Step::Kind::steps:
        if (const auto found = AskAI::lookup(step.id, model.catalogue())) return found->mode.summary;
        return std::nullopt;
    }
    return std::nullopt;
}

// Only the steps step has a notice, and only while its mode is in the catalogue. The text doubles
// as the key that decides whether a notice is new, so two different reports need different
// sentences.
std::optional<Notice> UseWithAIView::notice(const UseWithAIModel& model) {
    if (model.step().kind != Step::Kind::steps) return std::nullopt;
    const auto found = AskAI::lookup(model.step().id, model.catalogue());
    if (!found) return std::nullopt;
    const AIMode& mode = found->mode;
    const Result& result = model.result();
    switch (result.kind) {
    case Result::Kind::copied: {
        // The longer sentence takes both conditions: a mode that works on a local folder and a
        // copy that holds the transcript itself. A transcript copied for any other kind of mode
        // gets the short one.
        const std::string text = mode.access == AIAccess::localFolder && isTranscriptCopy(result)
                                     ? "Copied the transcript itself. Paste it into " + mode.name + ", no folder needed."
                                     : "Copied. Paste it into " + mode.name + ".";
        return Notice{text, "checkmark", UseWithAIInk::copied, UseWithAIInk::copied, "checkmark"};
    }
    case Result::Kind::notReady:
        // The sentence needs a scope, so a model without one is worded as AIScope::library().
        return Notice{AskAIWords::sentence(result.reason, mode, model.scope().value_or(AIScope::library()), model.catalogue()),
                      "exclamationmark.triangle.fill", UseWithAIInk::attention, UseWithAIInk::body, "exclamationmark"};
    case Result::Kind::none:
        // With a scope, no result means there is nothing to report. Without one no copy was due
        // and only the choice was recorded, so the notice confirms that instead.
        if (model.scope()) return std::nullopt;
        return Notice{"Saved. From now on, Ask AI copies for " + mode.name + " straight away.", "checkmark", UseWithAIInk::saved,
                      UseWithAIInk::saved, "checkmark"};
    case Result::Kind::working:
        // No badge here: the plate stays plain until the copy has an outcome.
        return Notice{"Getting it ready\u2026", "hourglass", UseWithAIInk::accent, UseWithAIInk::body, std::nullopt};
    }
    return std::nullopt;
}

// Where keyboard focus goes on a new step: the first row of a list, or the primary footer button
// when the list is empty, the app is not found or the step has no list.
Control UseWithAIView::firstControl(const UseWithAIModel& model) {
    const Step& step = model.step();
    switch (step.kind) {
    case Step::Kind::chooseApp: {
        // Takes the model's own order rather than the catalogue's, whose first app can be a
        // different one.
        const auto apps = model.orderedApps();
        if (!apps.empty()) return Control::row(apps.front().id);
        break;
    }
    case Step::Kind::chooseMode:
        if (const AIApp* app = appOf(model, step.id); app && !app->modes.empty()) return Control::row(app->modes.front().id);
        break;
    case Step::Kind::steps: break;
    }
    return Control::of(Control::Kind::primary);
}

View UseWithAIView::body() const {
    return Component<UseWithAIView>("UseWithAIView", *this, [](const UseWithAIView& view, ViewContext& context) {
        UseWithAIModel& model = *view.model;
        context.observe(model);
        // The follows hook may be unset. The objects it names are observed as well, so a change in
        // one of them redraws the window even if the model itself sends nothing.
        if (model.sources().follows)
            for (platform::ui::ObservableObject* source : model.sources().follows()) context.observe(*source);
        // An offscreen drawing neither starts the focus tracking nor announces anything.
        const bool offscreen = context.environment(offscreenRender);
        const auto focus = context.state<std::optional<Control>>("focus", std::nullopt);
        // Held through a shared pointer so that every drawing and the callbacks below use one
        // object; the callbacks' copies keep it alive.
        const auto focusVisibility = context.state("focusVisibility", std::make_shared<FocusVisibility>());
        context.observe(*focusVisibility.get());
        if (!offscreen) context.onAppear([held = focusVisibility.get()] { held->start(); });
        const bool keyboard = focusVisibility.get()->keyboard();

        // The model is held by reference here, so a callback that outlives this drawing has to
        // capture what it needs by value, as the ones below do.
        const UseWithAIControls controls{model, view.onAction, focus, keyboard};
        // The qualified name is needed: inside its own initialiser the plain name would mean the
        // new variable.
        const auto notice = UseWithAIView::notice(model);

        // Header and step body scroll together, while the rule and the footer stay in place below
        // them.
        View scrolled = AIScrollRegion(VStack({header(model, notice), UseWithAIStepContent(controls).padding(EdgeInsets{16, 0, 0, 0})},
                                              HorizontalAlignment::center, 0)
                                           .padding(EdgeInsets{16, 0, 16, 0}),
                                       offscreen, scrollRegionHeight);
        View rule = ColorFill(UseWithAIInk::rule).frame(FrameSpec().maxWidth(infinity).minHeight(1).maxHeight(1));
        View footer = HStack(UseWithAIFooter(controls), VerticalAlignment::center, 8)
                          .frame(FrameSpec().maxWidth(infinity))
                          .frame(std::nullopt, footerRowHeight)
                          .padding(EdgeInsets{12, 0, 0, 0});

        // A new step is read out by its title and takes the keyboard's focus to its first
        // control; a new notice is read out. Neither is read on the window's first drawing.
        const auto heard = context.state("heard", std::make_shared<std::pair<bool, bool>>(false, false));
        // The first flag of heard belongs to the step, the second to the notice. On opening the
        // flag is false, so the title stays silent and the flag is set; choosing an app then finds
        // it true and the new title is read.
        View stepShown = WhenShown(stepIdentity(model.step()), [focus, held = focusVisibility.get(), heard = heard.get(), offscreen,
                                                                title = title(model), first = firstControl(model)] {
            if (heard->first && !offscreen) Announcer::shared().announce(title);
            heard->first = true;
            // Outside the flag's test, so the first drawing can place the focus too. The keyboard
            // state is asked for now rather than taken from the drawing that made this callback.
            if (held->keyboard()) focus.set(first);
        });
        // Keyed by the text. A second copy with the same outcome passes through "Getting it
        // ready", so once that has been drawn its report counts as new again.
        View noticeShown = WhenShown(notice ? "notice:" + notice->text : "no notice", [heard = heard.get(), offscreen, notice] {
            if (heard->second && notice && !offscreen) Announcer::shared().announce(notice->text);
            // Set even when there is no notice, so that the first one to appear in a window opened
            // without any is read.
            heard->second = true;
        });
        const auto done = controls.send(Action::of(Action::Kind::done));
        // The two watchers sit in the background, where they take no room in the column.
        return VStack({scrolled, rule, footer}, HorizontalAlignment::center, 0)
            .padding(EdgeInsets{36, 16, 16, 16})
            .frame(FrameSpec().maxWidth(infinity).maxHeight(infinity))
            .background(ZStack({ColorFill(UseWithAIInk::window), stepShown, noticeShown}))
            // Escape and Ctrl-W close in every step.
            .onKeyPress([done](const KeyPress& key) {
                // Ctrl-W can arrive as the letter or as its control character: "W" is 0x57, and
                // less 0x40 that is 0x17.
                const bool close = key.key == Key::escape || (key.control && (key.text == "w" || key.text == "\x17"));
                if (!close) return false;
                done();
                return true;
            });
    });
}

// Each row gives a foreground and the layers under it from the window upwards, so a translucent
// wash is judged over what lies beneath it. The opacities are literals of this table: when a drawn
// wash changes, its row has to change with it.
std::vector<ContrastPairing> UseWithAIView::contrastPairings() {
    using I = UseWithAIInk;
    using Use = ContrastPairing::Use;
    const Color w = I::window;
    const auto text = [](double points) { return Use::text(points, false); };
    std::vector<ContrastPairing> rows = {
        {"Title", I::title, {w}, text(13)},
        {"Subtitle", I::body, {w}, text(12)},
        {"Privacy line", I::caption, {w}, text(11)},
        {"Folder path", I::path, {w}, text(10)},
        {"Step text, on the card", I::stepText, {w, I::cardFill}, text(12)},
        {"Step number, on lilac", I::onAccent, {w, I::cardFill, I::accent}, text(9)},
        {"Step number disc, on the card", I::accent, {w, I::cardFill}, Use::decorative()},
        {"No-apps sentence, on the card", I::body, {w, I::cardFill}, text(12)},
        {"Card edge", I::cardEdge, {w}, Use::decorative()},
        {"Current choice edge", I::currentEdge, {w}, Use::decorative()},
        {"Footer rule", I::rule, {w}, Use::decorative()},
        {"Focus ring, on the window", I::focusRing, {w}, Use::nonText()},
        {"Focus ring, on a row", I::focusRing, {w, I::cardFill}, Use::nonText()},
        {"Plain button label", I::secondaryLabel, {w, I::secondaryFill}, text(11)},
        {"Plain button label, pressed", I::secondaryLabel, {w, I::secondaryPressedFill}, text(11)},
        {"Done label, on lilac", I::onAccent, {w, I::accent}, text(11)},
        {"Done label, pressed", I::onAccent, {w, I::accent, I::pressedLift}, text(11)},
        {"Copy again label, on its honey wash", I::copied, {w, I::copied.opacity(0.18)}, text(11)},
        {"Header plate, lilac, on the window (hidden from accessibility)", I::accent, {w}, Use::decorative()},
    };
    // Four states with six rows each give 24 pairings; a new row state needs only an entry here.
    const std::pair<const char*, Color> rowStates[] = {
        {"at rest", I::cardFill}, {"under the pointer", I::rowHoverFill}, {"pressed", I::rowPressedFill}, {"current", I::currentFill}};
    for (const auto& [name, fill] : rowStates) {
        const std::string state = name;
        const std::vector<Color> ground = {w, fill};
        // Captures the current fill by reference, so it is used only within this turn of the loop.
        const auto on = [&](Color tint) { return std::vector<Color>{w, fill, tint.opacity(0.18)}; };
        rows.push_back({"Row name, " + state, I::title, ground, text(12)});
        rows.push_back({"Row line, " + state, I::body, ground, text(11)});
        rows.push_back({"Row chevron, " + state, I::chevron, ground, Use::nonText()});
        rows.push_back({"Installed tag, " + state, I::installed, on(I::installed), text(9)});
        rows.push_back({"Opens a folder tag, " + state, I::folderTag, on(I::folderTag), text(9)});
        rows.push_back({"Paste into a chat tag, " + state, I::pasteTag, on(I::pasteTag), text(9)});
    }
    // The two mode plates have fixed tints; the apps' plates come from appTints, so an app added
    // there is covered without a change here.
    std::vector<std::pair<std::string, Color>> plates = {{"folder mode", I::folderTag}, {"paste mode", I::pasteTag}};
    for (const auto& [name, tint] : I::appTints) plates.emplace_back(std::string(name), tint);
    for (const auto& [name, tint] : plates) {
        rows.push_back({"Plate mark, " + name, I::onAccent, {w, I::cardFill, tint}, Use::nonText()});
        rows.push_back({"Plate, " + name + ", against a row", tint, {w, I::cardFill}, Use::decorative()});
    }
    // The tint colours the mark, the wash, the edge and the badge's disc; the ink colours the text
    // alone.
    struct Kind {
        const char* name;
        Color tint, ink;
    };
    // These pairs repeat the tints and inks that notice() hands out, so a colour changed there has
    // to be changed here.
    const Kind notices[] = {{"copied", I::copied, I::copied}, {"saved", I::saved, I::saved},
                            {"getting ready", I::accent, I::body}, {"not ready", I::attention, I::body}};
    for (const Kind& kind : notices) {
        const std::string name = kind.name;
        rows.push_back({"Notice text, " + name + ", on its wash", kind.ink, {w, kind.tint.opacity(0.10)}, text(11)});
        rows.push_back({"Notice mark, " + name + ", on its wash", kind.tint, {w, kind.tint.opacity(0.10)}, Use::nonText()});
        rows.push_back({"Notice edge, " + name, kind.tint.opacity(0.22), {w}, Use::decorative()});
        rows.push_back({"Badge mark, " + name, I::onAccent, {w, kind.tint}, Use::nonText()});
        rows.push_back({"Badge disc, " + name + ", in its black ring", kind.tint, {w}, Use::nonText()});
    }
    return rows;
}

}  // namespace quillbay
