#pragma once
// One Ask-AI hand-off: the payload for a scope is built off the main thread, then the prompt
// or the words go on the pasteboard and, for a prompt when asked, the folder is shown in
// the file manager. It never opens an AI app. Every effect on the system comes through
// AskAI::environment(), which tests and harnesses replace.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarnwick/ai-folder/ai-app-catalogue.hpp"
#include "tarnwick/ai-folder/ai-payload.hpp"

namespace platform {
class MainQueue;
class Scheduler;
class UserDefaults;
}  // namespace platform

namespace platform::ui {
class Pasteboard;
}

namespace quillbay {

using tarnwick::AIAccess;
using tarnwick::AIApp;
using tarnwick::AIMode;
using tarnwick::AINotReady;
using tarnwick::AIScope;

namespace AskAI {

// The effects of the hand-off, the AI choice and the Use-with-AI window.
struct Environment {
    std::shared_ptr<platform::UserDefaults> defaults;
    std::shared_ptr<platform::ui::Pasteboard> pasteboard;
    std::function<std::filesystem::path()> storeRoot;
    // Shows the item selected in the file manager.
    std::function<void(const std::filesystem::path&)> reveal;
    // Opens a web address (the guide page) in the browser.
    std::function<void(const std::string&)> openURL;
    // Launches the application of a desktop entry.
    std::function<void(const std::filesystem::path& application)> openApp;
    // Opens the folder with the application of a desktop entry.
    std::function<void(const std::filesystem::path& folder, const std::filesystem::path& application)> openFolder;
    // Whether presenting the Use-with-AI window activates the application and makes it key.
    bool windowActivates = true;
    // Opens the Use-with-AI window for the scope (none: the settings' app card, which keeps
    // the scope of a window already open); the window installs itself here.
    std::function<void(const std::optional<AIScope>&)> presentUseWithAI;
    // Where main-thread work lands and on whose clock feedback clears: the shared ones when none.
    platform::MainQueue* mainQueue = nullptr;
    std::shared_ptr<platform::Scheduler> scheduler;

    // The standard user defaults, the general pasteboard, the store of QuillStore::resolve(),
    // the desktop's file manager, browser and launcher.
    static Environment live();

    platform::MainQueue& queue() const;
    std::shared_ptr<platform::Scheduler> clock() const;
};

// The environment in use: live() from the first use on, unless one was set before.
Environment& environment();
void setEnvironment(Environment environment);

// What was put on the pasteboard.
struct Copied {
    // A prompt; the AI app is to read this folder.
    struct Prompt {
        std::filesystem::path folder;
        bool operator==(const Prompt&) const = default;
    };
    // The words; file is the transcript the user may attach instead, when there is one.
    struct Transcript {
        std::optional<std::filesystem::path> file;
        bool operator==(const Transcript&) const = default;
    };

    AIMode mode;
    std::variant<Prompt, Transcript> kind;

    bool operator==(const Copied&) const = default;
};

// Nothing was copied: why, and the mode it was asked with.
struct NotReady {
    AINotReady reason;
    AIMode mode;
    bool operator==(const NotReady&) const = default;
};

// No mode is chosen yet: the Use-with-AI window opened instead.
struct Choosing {
    bool operator==(const Choosing&) const = default;
};

// A request for the same scope is still running: nothing was done.
struct Busy {
    bool operator==(const Busy&) const = default;
};

using Outcome = std::variant<Copied, NotReady, Choosing, Busy>;

// On the main thread: builds the payload on a thread of its own, then copies and reveals
// on the main queue and calls done there with the outcome (never Choosing or Busy).
void perform(const AIScope& scope, const AIMode& mode, bool revealing, std::function<void(Outcome)> done);

// The product's guide page, "#" and the mode's anchor when it has one.
std::string guideURL(const std::optional<AIMode>& mode);

struct Lookup {
    const AIApp& app;
    const AIMode& mode;
};
// The first mode with exactly this id, apps and their modes in catalogue order.
std::optional<Lookup> lookup(std::string_view modeID, const std::vector<AIApp>& catalogue);

// The symbol that stands for an app whose icon is not shown (its colour is the view's).
std::string symbol(std::string_view appID);

}  // namespace AskAI

}  // namespace quillbay
