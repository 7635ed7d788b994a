#pragma once
// The content of the Use-with-AI window: a header for the step, the step's body (the apps,
// one app's modes, or the steps of the chosen mode with the outcome of the copy) and a
// footer of buttons. It keeps no state of the walk-through: it reads the model and hands
// every decision to onAction, as the same Action from a click, Return, Space or a key.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/color.hpp"
#include "platform/ui/view.hpp"
#include "quillbay/ai/model/ask-ai.hpp"
#include "quillbay/design/contrast-pairing.hpp"

namespace quillbay {

class UseWithAIModel;

struct UseWithAIView {
    // A decision of the user, which the window performs.
    struct Action {
        enum class Kind { chooseApp, chooseMode, back, change, copyAgain, showInFinder, openInApp, openApp, fullGuide, done };
        Kind kind = Kind::done;
        std::string id;  // the app's (chooseApp) or the mode's (chooseMode)

        static Action chooseApp(std::string appID) { return {Kind::chooseApp, std::move(appID)}; }
        static Action chooseMode(std::string modeID) { return {Kind::chooseMode, std::move(modeID)}; }
        static Action of(Kind kind) { return {kind, {}}; }
        bool operator==(const Action&) const = default;
    };

    // The controls that can hold the keyboard focus: a list row by its app or mode id (the
    // two lists never share a step), an action button of the steps step by what it sends,
    // and the footer's buttons.
    struct Control {
        enum class Kind { row, action, primary, secondary, tertiary };
        Kind kind = Kind::primary;
        std::string rowID;  // row only
        Action action;      // action only

        static Control row(std::string id) { return {Kind::row, std::move(id), {}}; }
        static Control actionButton(Action action) { return {Kind::action, {}, std::move(action)}; }
        static Control of(Kind kind) { return {kind, {}, {}}; }
        bool operator==(const Control&) const = default;
    };

    // The one-line report of a copy.
    struct Notice {
        std::string text;            // shown and announced
        std::string glyph;           // symbol in front of the text
        platform::ui::Color tint;    // the glyph, the card's wash, the badge's disc
        platform::ui::Color ink;     // the text
        std::optional<std::string> badge;  // symbol on the header plate; none: no badge
        bool operator==(const Notice&) const = default;
    };

    std::shared_ptr<UseWithAIModel> model;
    std::function<void(Action)> onAction;

    // The second line of an app's row: its one mode's summary, or its modes' names without
    // the app's name in front, joined by ", " and a last " or "; empty without modes.
    static std::string appLine(const AIApp& app);
    struct PathLine {
        std::string shown;   // label, two spaces, the path with the home folder as "~"
        std::string spoken;  // label, ": ", the full path
    };
    static PathLine pathLine(const std::string& label, const std::filesystem::path& path);
    // Every colour the window draws on another, for the contrast audit.
    static std::vector<ContrastPairing> contrastPairings();

    // What the model gives the header, the notice and the focus, on every change.
    static std::string title(const UseWithAIModel& model);
    static std::optional<std::string> subtitle(const UseWithAIModel& model);
    static std::optional<Notice> notice(const UseWithAIModel& model);
    static Control firstControl(const UseWithAIModel& model);

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }  // NOLINT: a view value
    bool operator==(const UseWithAIView& other) const { return model == other.model; }
};

}  // namespace quillbay
