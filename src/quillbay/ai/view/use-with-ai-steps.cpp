/*
 * Turns the model's current step into the content and the footer of the Use with AI window. The
 * content is a list of apps, a list of one app's modes, or the steps of one mode with its notice,
 * path and action buttons; the footer switches on the same step. Nothing here changes the model: a
 * press becomes an Action that send() passes to onAction. Rows and buttons are wrapped in
 * AIOperable with the shared focus state, so that pointer and keyboard end in the same callback.
 */
#include "quillbay/ai/view/use-with-ai-steps.hpp"

#include <algorithm>
#include <limits>

#include "quillbay/ai/model/ask-ai-words.hpp"
#include "quillbay/ai/view/use-with-ai-blocks.hpp"
#include "quillbay/ai/view/use-with-ai-ink.hpp"
#include "quillbay/design/keyboard-operable.hpp"
#include "quillbay/design/pill-button.hpp"
#include "quillbay/design/type-scale.hpp"
#include "quillbay/ai/model/ai-texts.hpp"

namespace quillbay {

using namespace platform::ui;
using Action = UseWithAIView::Action;
using Control = UseWithAIView::Control;
using Step = UseWithAIModel::Step;
using Result = UseWithAIModel::Result;

namespace {

// Below the 80 at which GlyphPlate changes to its large font and radius, so list plates keep the
// small look.
constexpr double rowPlateSize = 44;
constexpr double stepDiscSize = 20;
// Gives the inline buttons one label height, however tall their symbols are.
constexpr double inlineLabelHeight = 16;

struct AccessWords {
    std::string word, symbol;
    Color tint;
};
// Any access other than localFolder is worded as pasting. The tint serves both the plate and the
// tag of a mode's row.
AccessWords accessWords(AIAccess access) {
    if (access == AIAccess::localFolder) return {"Opens a folder", "folder.fill", UseWithAIInk::folderTag};
    return {"Paste into a chat", "text.bubble.fill", UseWithAIInk::pasteTag};
}

// The separator depends on what is already in the result, so the first part gets none: "Cursor"
// and "installed" give "Cursor, installed". No parts give an empty string.
std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : ", ") + part;
    return out;
}

View rowTitleLine(const std::string& name, View tag) {
    std::vector<View> items{Text(name).font(TypeScale::rowTitle).foregroundColor(UseWithAIInk::title)};
    // An empty view stands for no tag. It is left out of the stack rather than added, so that it
    // brings no spacing with it.
    if (!tag.isEmpty()) items.push_back(std::move(tag));
    return HStack(std::move(items), VerticalAlignment::center, 6);
}

View rowSecondLine(const std::string& line) {
    return Text(line).font(TypeScale::rowBody).foregroundColor(UseWithAIInk::body).fixedSize(false, true);
}

View privacyNote() {
    return Text(ai::texts::privacyNote)
        .font(TypeScale::rowBody)
        .foregroundColor(UseWithAIInk::caption)
        .multilineTextAlignment(TextAlignment::center)
        .fixedSize(false, true)
        .padding(EdgeInsets{6, 16, 0, 16});
}

// Hands the row's own callback to the keyboard side too, so a key press does what a click does.
// The id names the row in the focus state and has to be unique within the list shown.
View operableRow(const UseWithAIControls& controls, const std::string& id, ChoiceRow row) {
    const auto action = row.action;
    return AIOperable{Control::row(id), controls.focus, controls.keyboard, ChoiceRow::cornerRadius, action}.modify(row);
}

// Rows for the apps in the order the model gives, then the privacy note. With an empty catalogue a
// sentence on a card explains the lack of apps, and the note still follows.
std::vector<View> chooseAppBody(const UseWithAIControls& controls) {
    const UseWithAIModel& model = controls.model;
    std::vector<View> items;
    if (model.catalogue().empty())
        items.push_back(Text("This build of Quillbay doesn't list any AI apps yet.")
                            .font(TypeScale::body)
                            .foregroundColor(UseWithAIInk::body)
                            .fixedSize(false, true)
                            .frame(FrameSpec().maxWidth(infinity).alignment(Alignment::leading()))
                            .padding(16)
                            .background(CardSurface()));
    // The model remembers a mode, not an app. An app counts as current when one of its modes has
    // that id, and with no remembered mode no row is marked.
    const auto current = model.currentModeID();
    const auto& installed = model.installed();
    for (const AIApp& app : model.orderedApps()) {
        const auto entry = installed.find(app.id);
        const bool isInstalled = entry != installed.end();
        const bool isCurrent = current && std::any_of(app.modes.begin(), app.modes.end(),
                                                      [&](const AIMode& mode) { return mode.id == *current; });
        // The tag and the highlight are visual, so the spoken label says the same in words, in a
        // fixed order: name, installed, current choice.
        std::vector<std::string> spoken{app.name};
        if (isInstalled) spoken.push_back("installed");
        if (isCurrent) spoken.push_back("your current choice");
        const std::string line = UseWithAIView::appLine(app);
        View tag = isInstalled ? View(Tag{"Installed", "checkmark", UseWithAIInk::installed}) : View();
        // The second line is also the hint. The plate gets the installed entry only if there is
        // one and otherwise draws the glyph.
        ChoiceRow row{isCurrent,
                      joined(spoken),
                      line,
                      controls.send(Action::chooseApp(app.id)),
                      AIAppPlate{app, isInstalled ? std::optional(entry->second) : std::nullopt, rowPlateSize},
                      {rowTitleLine(app.name, tag), rowSecondLine(line)}};
        // The prefix keeps an app's view id apart from a mode's, even if both carry the same id;
        // the focus state uses the bare id.
        items.push_back(operableRow(controls, app.id, std::move(row)).id("app:" + app.id));
    }
    items.push_back(privacyNote());
    return items;
}

// The same rows for one app's modes, in the catalogue's order. Here the plate, its tint and the
// tag all come from the mode's access, and a row is current only if its own id is the remembered
// one.
std::vector<View> chooseModeBody(const UseWithAIControls& controls, const AIApp& app) {
    const auto current = controls.model.currentModeID();
    std::vector<View> items;
    for (const AIMode& mode : app.modes) {
        const AccessWords access = accessWords(mode.access);
        const bool isCurrent = current && *current == mode.id;
        // The plate is hidden from screen readers, so the access is spoken right after the name.
        std::vector<std::string> spoken{mode.name, access.word};
        if (isCurrent) spoken.push_back("your current choice");
        ChoiceRow row{isCurrent,
                      joined(spoken),
                      mode.summary,
                      controls.send(Action::chooseMode(mode.id)),
                      GlyphPlate{access.symbol, access.tint, rowPlateSize},
                      {rowTitleLine(mode.name, Tag{access.word, std::nullopt, access.tint}), rowSecondLine(mode.summary)}};
        items.push_back(operableRow(controls, mode.id, std::move(row)).id("mode:" + mode.id));
    }
    items.push_back(privacyNote());
    return items;
}

View stepsCard(const AIMode& mode) {
    std::vector<View> rows;
    for (std::size_t i = 0; i < mode.steps.size(); ++i) {
        // Indexes start at 0 and the numbers at 1: the first step shows "1" and is read as "Step
        // 1: " and its text.
        const std::string number = std::to_string(i + 1);
        // Hidden from screen readers because the text beside it already speaks the number.
        View disc = Text(number)
                        .font(TypeScale::micro.withWeight(FontWeight::bold).withMonospacedDigits())
                        .foregroundColor(UseWithAIInk::onAccent)
                        .frame(stepDiscSize, stepDiscSize)
                        .background(Fill(Shape::circle(), UseWithAIInk::accent))
                        .accessibilityHidden();
        View text = Text(mode.steps[i])
                        .font(TypeScale::body)
                        .foregroundColor(UseWithAIInk::stepText)
                        .fixedSize(false, true)
                        .frame(FrameSpec().maxWidth(infinity).alignment(Alignment::leading()))
                        .accessibilityLabel("Step " + number + ": " + mode.steps[i])
                        // The view layer has no baseline alignment: this sets the first
                        // line's middle level with the disc's.
                        .padding(EdgeInsets{2, 0, 0, 0});
        // Aligned at the top so that the disc stays beside the first line when a step wraps.
        rows.push_back(HStack({disc, text}, VerticalAlignment::top, 12));
    }
    // The steps remain separate elements to a screen reader instead of merging into one long text.
    return VStack(std::move(rows), HorizontalAlignment::leading, 12)
        .padding(16)
        .frame(FrameSpec().maxWidth(infinity).alignment(Alignment::leading()))
        .background(CardSurface())
        .accessibilityElement(AccessibilityChildren::contain);
}

struct Path {
    std::string label;
    std::filesystem::path address;
};
// Picks the path worth showing under the steps, if any. A finished copy decides first: a prompt
// shows its folder, a transcript its file. A transcript without a file shows nothing and doesn't
// fall back to the notes folder.
std::optional<Path> pathOf(const UseWithAIModel& model, const AIMode& mode) {
    const Result& result = model.result();
    if (result.kind == Result::Kind::copied && result.copy) {
        if (const auto* prompt = std::get_if<AskAI::Copied::Prompt>(&result.copy->kind)) return Path{"Folder", prompt->folder};
        // Relies on the copy being either a prompt or a transcript: std::get throws on any other
        // alternative, so a new kind needs its own branch before this line.
        if (const auto& file = std::get<AskAI::Copied::Transcript>(result.copy->kind).file) return Path{"Transcript", *file};
        return std::nullopt;
    }
    // Without a copy, only a folder mode with no scope has a path, that of the whole store.
    // actionRow tests the same condition for its file manager button, so keep the two in step.
    if (mode.access == AIAccess::localFolder && !model.scope()) return Path{"Notes folder", model.storeRoot()};
    return std::nullopt;
}

// Kept to one line and cut in the middle, so both ends of a long path stay visible. The spoken
// form serves as tooltip and as label.
View pathLine(const Path& path) {
    const auto line = UseWithAIView::pathLine(path.label, path.address);
    return Text(line.shown)
        .font(TypeScale::mono)
        .foregroundColor(UseWithAIInk::path)
        .lineLimit(1)
        .truncationMode(TruncationMode::middle)
        .help(line.spoken)
        .accessibilityLabel(line.spoken)
        .padding(EdgeInsets{0, 16, 0, 16});
}

// One button of the action row. When disabled it is dimmed, and both the button and its keyboard
// wrapper get an empty callback; emptying just one would leave the other way of pressing it alive.
View inlineButton(const UseWithAIControls& controls, const std::string& title, const std::string& symbol,
                  std::optional<Color> accent, Action action, bool enabled = true) {
    const PillButton style{false, accent, false, PillButton::PressTreatment::darken};
    View label = HStack({SymbolImage(symbol).accessibilityHidden(), Text(title)}, VerticalAlignment::center, 4)
                     .frame(std::nullopt, inlineLabelHeight);
    const auto send = controls.send(action);
    View button = Button(enabled ? send : std::function<void()>(), label, style).accessibilityLabel(title);
    if (!enabled) button = button.opacity(0.45);
    return AIOperable{Control::actionButton(action), controls.focus, controls.keyboard, PillButton::cornerRadius,
                      enabled ? send : std::function<void()>()}
        .modify(button);
}

// Builds the row from up to three places, each filled only when it applies: another mode or a new
// copy, the file manager, and the app itself.
View actionRow(const UseWithAIControls& controls, const AIApp& app, const AIMode& mode) {
    const UseWithAIModel& model = controls.model;
    const Result& result = model.result();
    std::vector<View> buttons;
    std::optional<AIMode> instead;
    // Only these two refusals can be answered by changing to a folder mode. folderMode may still
    // find none, and then the row goes on to offer "Copy again" if there is a scope.
    if (result.kind == Result::Kind::notReady && (result.reason.reason == AINotReady::Reason::tooLongToPaste ||
                                                  result.reason.reason == AINotReady::Reason::needsLocalFolderApp))
        instead = AskAIWords::folderMode(mode, model.catalogue());
    if (instead)
        buttons.push_back(inlineButton(controls, "Use " + instead->name + " instead", "arrow.triangle.swap", UseWithAIInk::copied,
                                       Action::chooseMode(instead->id)));
    else if (model.scope())
        buttons.push_back(inlineButton(controls, "Copy again", "doc.on.doc", UseWithAIInk::copied, Action::of(Action::Kind::copyAgain),
                                       result.kind != Result::Kind::working));
    // The conditional binds last: after a copy only the copied target counts, whatever the mode;
    // before one, it takes a folder mode without a scope.
    const bool finder = result.kind == Result::Kind::copied ? model.copiedTarget().has_value()
                                                             : mode.access == AIAccess::localFolder && !model.scope();
    if (finder)
        buttons.push_back(inlineButton(controls, ai::texts::showInFileManager, "folder", std::nullopt, Action::of(Action::Kind::showInFinder)));
    // An app that isn't installed gets no button. Cursor in a folder mode sends openInApp; Cursor
    // in a paste mode, like other apps, sends openApp.
    if (model.installed().contains(app.id)) {
        if (app.id == "cursor" && mode.access == AIAccess::localFolder)
            buttons.push_back(inlineButton(controls, "Open in " + app.name, "arrow.up.forward.app", std::nullopt,
                                           Action::of(Action::Kind::openInApp)));
        else
            buttons.push_back(
                inlineButton(controls, "Open " + app.name, "arrow.up.forward.app", std::nullopt, Action::of(Action::Kind::openApp)));
    }
    return HStack(std::move(buttons), VerticalAlignment::center, 8).frame(FrameSpec().maxWidth(infinity)).padding(EdgeInsets{4, 0, 0, 0});
}

// Stacks the notice, the steps, the path and the actions in that order. The first three may be
// missing; the action row is always added, even with no buttons in it.
std::vector<View> stepsBody(const UseWithAIControls& controls, const AIApp& app, const AIMode& mode) {
    const UseWithAIModel& model = controls.model;
    std::vector<View> items;
    if (const auto notice = UseWithAIView::notice(model)) items.push_back(AINoticeCard{*notice});
    // True when a folder mode ended up copying a transcript instead of its prompt. The mode's
    // steps are then left out, because they belong to the folder route and not to the copied text.
    const bool transcriptForFolder = mode.access == AIAccess::localFolder && model.result().kind == Result::Kind::copied &&
                                     model.result().copy &&
                                     std::holds_alternative<AskAI::Copied::Transcript>(model.result().copy->kind);
    if (!mode.steps.empty() && !transcriptForFolder) items.push_back(stepsCard(mode));
    if (const auto path = pathOf(model, mode)) items.push_back(pathLine(*path));
    items.push_back(actionRow(controls, app, mode));
    return items;
}

// A quiet footer button. The symbol goes before the title or after it, as with the chevron of
// "Back" and the arrow of "Full guide", and spoken replaces the title for screen readers when
// given.
View footerButton(const UseWithAIControls& controls, const std::string& title, Control control, Action action,
                  std::optional<std::string> symbol = std::nullopt, bool symbolFirst = false,
                  std::optional<std::string> spoken = std::nullopt) {
    const PillButton style{false, std::nullopt, true, PillButton::PressTreatment::darken};
    View label = Text(title);
    if (symbol) {
        View glyph = SymbolImage(*symbol).font(TypeScale::microGlyph).accessibilityHidden();
        label = HStack(symbolFirst ? std::vector<View>{glyph, label} : std::vector<View>{label, glyph}, VerticalAlignment::center, 4);
    }
    const auto send = controls.send(action);
    return AIOperable{control, controls.focus, controls.keyboard, PillButton::cornerRadius, send}.modify(
        Button(send, label, style).accessibilityLabel(spoken.value_or(title)));
}

}  // namespace

// Copies the callback and the action into the closure instead of holding on to this object, so a
// button may keep it after the controls value is gone. With no onAction set, a press does nothing.
std::function<void()> UseWithAIControls::send(Action action) const {
    return [onAction = onAction, action] {
        if (onAction) onAction(action);
    };
}

// The step's id is read according to its kind: an app's id while choosing a mode, an id that
// lookup resolves to app and mode for the steps. An id the catalogue doesn't hold leaves the
// content empty.
View UseWithAIStepContent(const UseWithAIControls& controls) {
    const UseWithAIModel& model = controls.model;
    const Step& step = model.step();
    std::vector<View> items;
    switch (step.kind) {
    case Step::Kind::chooseApp: items = chooseAppBody(controls); break;
    case Step::Kind::chooseMode:
        for (const AIApp& app : model.catalogue())
            if (app.id == step.id) {
                items = chooseModeBody(controls, app);
                break;
            }
        // Ends the switch; the break inside the loop only ends the search.
        break;
    case Step::Kind::steps:
        if (const auto found = AskAI::lookup(step.id, model.catalogue())) items = stepsBody(controls, found->app, found->mode);
        break;
    }
    return VStack(std::move(items), HorizontalAlignment::center, 8);
}

// The buttons for the current step, which differ in number and in meaning. Focus names a place and
// not a button: secondary is "Change app", "Full guide" or "Back" depending on the step.
std::vector<View> UseWithAIFooter(const UseWithAIControls& controls) {
    using Kind = Control::Kind;
    const std::string guide = "Full guide, opens in your browser";
    // "Done" and "Close" both send this action; only the wording differs.
    const Action done = Action::of(Action::Kind::done), fullGuide = Action::of(Action::Kind::fullGuide);
    switch (controls.model.step().kind) {
    case Step::Kind::steps: {
        // The one footer button filled with the accent. It lightens under a press, where the
        // others darken.
        const PillButton style{false, UseWithAIInk::accent, true, PillButton::PressTreatment::lighten};
        const auto send = controls.send(done);
        View doneButton = AIOperable{Control::of(Kind::primary), controls.focus, controls.keyboard, PillButton::cornerRadius, send}.modify(
            Button(send, Text("Done"), style).accessibilityLabel("Done"));
        // Only the steps have a default action and a primary control; the two choosing steps begin
        // at secondary.
        return {DefaultAction{true}.modify(doneButton),
                footerButton(controls, "Change app", Control::of(Kind::secondary), Action::of(Action::Kind::change)),
                footerButton(controls, "Full guide", Control::of(Kind::tertiary), fullGuide, "arrow.up.right", false, guide)};
    }
    case Step::Kind::chooseApp:
        return {footerButton(controls, "Full guide", Control::of(Kind::secondary), fullGuide, "arrow.up.right", false, guide),
                footerButton(controls, "Close", Control::of(Kind::tertiary), done)};
    case Step::Kind::chooseMode:
        return {footerButton(controls, "Back", Control::of(Kind::secondary), Action::of(Action::Kind::back), "chevron.left", true),
                footerButton(controls, "Close", Control::of(Kind::tertiary), done)};
    }
    // Reached only if the kind is none of the three above; the switch has no default case, so the
    // function needs a value here.
    return {};
}

}  // namespace quillbay
