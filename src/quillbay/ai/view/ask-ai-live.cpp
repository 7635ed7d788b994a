// The live effects of Ask AI: the desktop's pasteboard, opener and launcher, and the Use
// with AI window, which sits above the model that calls it.

#include "platform/defaults/user-defaults.hpp"
#include "platform/desktop/desktop-entries.hpp"
#include "platform/ui/application.hpp"
#include "platform/ui/pasteboard.hpp"
#include "quillbay/ai/model/ask-ai.hpp"
#include "quillbay/ai/view/use-with-ai-window.hpp"
#include "quillbay/program/trace.hpp"
#include "quillbay/store/quill-store.hpp"

namespace quillbay::AskAI {

namespace fs = std::filesystem;

Environment Environment::live() {
    Environment live;
    live.defaults = platform::UserDefaults::standard();
    live.pasteboard = platform::ui::Pasteboard::general();
    live.storeRoot = [] { return QuillStore::resolve().root; };
    live.reveal = [](const fs::path& item) { platform::ui::revealFile(item); };
    live.openURL = [](const std::string& address) { platform::ui::openWebAddress(address); };
    // Nothing else is said of a launch that starts nothing: the clipboard keeps what was copied.
    const auto notOpened = [](const std::string& why) { program::Trace::log([why] { return "the AI app was not opened: " + why; }); };
    live.openApp = [notOpened](const fs::path& application) { platform::launchDesktopEntry(application, {}, notOpened); };
    live.openFolder = [notOpened](const fs::path& folder, const fs::path& application) {
        platform::launchDesktopEntry(application, {folder}, notOpened);
    };
    live.windowActivates = true;
    live.presentUseWithAI = [](const std::optional<AIScope>& scope) { UseWithAIWindow::present(scope); };
    return live;
}

}
