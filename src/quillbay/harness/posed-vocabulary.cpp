#include "quillbay/harness/posed-vocabulary.hpp"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/concurrency/main-queue.hpp"
#include "platform/concurrency/scheduler.hpp"
#include "quillbay/harness/private-folder.hpp"
#include "quillbay/people/model/vocabulary-file-model.hpp"
#include "tarnwick/vocabulary/vocabulary.hpp"

namespace quillbay::harness {

namespace fs = std::filesystem;

namespace {

// The editor with the queue its flash would fade on: a queue of its own that nothing
// drains, so the picture keeps the flash wherever it is drawn.
struct HeldEditor {
    platform::MainQueue queue;
    std::shared_ptr<VocabularyEditor> editor;
};

void require(bool reached, const char* what) {
    if (!reached) throw std::logic_error(std::string("the vocabulary editor's edits do not reach the pose's ") + what);
}

}  // namespace

std::shared_ptr<VocabularyEditor> vocabularyEditorInPose(const VocabularyPose& pose) {
    auto held = std::make_shared<HeldEditor>();
    // The file model keeps the text it read, and an edit that writes (a pose the edits do not
    // reach) writes there.
    const PrivateFolder folder("vocabulary");
    auto file = std::make_shared<VocabularyFileModel>(folder.path, held->queue, [](const fs::path&) { return false; });
    // Bytes that are not UTF-8 make the file unreadable.
    std::ofstream(file->url(), std::ios::binary) << (pose.problem ? std::string("\xff\xfe") : pose.markdown);
    file->reload();
    held->editor = std::make_shared<VocabularyEditor>(file, held->queue, std::make_shared<platform::ManualScheduler>());
    VocabularyEditor& editor = *held->editor;
    editor.setDraft(pose.draft);
    if (pose.replacement) {
        editor.beginReplace();
        editor.setReplacement(*pose.replacement);
    }
    if (pose.inlineProblem) {
        editor.submitInput();
        require(editor.inlineProblem() == pose.inlineProblem, "refusal");
    }
    if (pose.confirming) {
        editor.remove(tarnwick::VocabularyRow::word(*pose.confirming));
        require(editor.confirming() == pose.confirming, "removal");
    }
    if (pose.hovered) editor.hover(*pose.hovered, true);
    if (pose.highlighted) editor.flash(*pose.highlighted);
    require(editor.replacing() == pose.replacement.has_value() && editor.replacement() == pose.replacement.value_or("") &&
                editor.draft() == pose.draft,
            "fields");
    require(file->markdown() == pose.markdown && file->problem() == pose.problem, "file");
    editor.setFocus(std::nullopt);
    return std::shared_ptr<VocabularyEditor>(held, held->editor.get());
}

}  // namespace quillbay::harness
