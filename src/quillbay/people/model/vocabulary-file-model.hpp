#pragma once
// The vocabulary editor's hold on the store's vocabulary.md: its text as last read or
// written, the one sentence that blocks editing, and a watch that reads the file again
// whenever anything changes it. Every edit re-reads the file and rewrites it whole,
// atomically; the model keeps no copy that could overwrite changes made elsewhere.
// Main thread only.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/concurrency/main-queue.hpp"
#include "platform/ui/state.hpp"

namespace platform {
class FileWatch;
}

namespace quillbay {

class VocabularyFileModel : public platform::ui::ObservableObject {
public:
    static constexpr std::string_view unreadableText =
        "Couldn't read vocabulary.md, so it can't be edited here. Nothing was changed.";
    static constexpr std::string_view saveFailedPrefix = "Couldn't save vocabulary.md: ";

    // Reads nothing and watches nothing yet. open is the desktop's opener (none: the real one).
    explicit VocabularyFileModel(const std::filesystem::path& storeRoot, platform::MainQueue& queue = platform::MainQueue::shared(),
                                 std::function<bool(const std::filesystem::path&)> open = {});
    ~VocabularyFileModel() override;

    const std::string& markdown() const { return markdown_; }
    const std::optional<std::string>& problem() const { return problem_; }
    const std::filesystem::path& url() const { return url_; }
    // Whether a watch is armed, and on the folder rather than the file.
    bool watching() const { return watch_ != nullptr; }
    bool watchingFolder() const { return watch_ && watchingFolder_; }

    void reload();
    // Watches the file, else the folder holding it.
    void arm();
    // Reloads, then writes edit(markdown) when it differs; true when the file holds the
    // edited text, false when nothing could be written.
    bool apply(const std::function<std::string(const std::string&)>& edit);
    // Creates a missing file from the template, then opens it in the user's editor.
    void openInEditor();

private:
    const std::filesystem::path url_;
    platform::MainQueue& queue_;
    std::function<bool(const std::filesystem::path&)> open_;
    std::string markdown_;
    std::optional<std::string> problem_;
    std::unique_ptr<platform::FileWatch> watch_;
    bool watchingFolder_ = false;
    std::shared_ptr<VocabularyFileModel*> alive_;
};

}  // namespace quillbay
