#pragma once
// What the Personalize screen's vocabulary part holds while the user edits: the two
// fields, the replacement mode, the validation message, the removal waiting for a yes, the
// row flashed after an edit and where the keyboard focus should be. Every edit is a whole
// rewrite of vocabulary.md through the file model; the rows are always read from its text.
// Main thread only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/concurrency/main-queue.hpp"
#include "platform/ui/state.hpp"
#include "tarnwick/vocabulary/vocabulary-edit.hpp"

namespace quillbay {

class VocabularyFileModel;

class VocabularyEditor : public platform::ui::ObservableObject {
public:
    static constexpr double flashSeconds = 1.2;
    enum class Field { input, replacement };

    explicit VocabularyEditor(std::shared_ptr<VocabularyFileModel> file, platform::MainQueue& queue = platform::MainQueue::shared(),
                              std::shared_ptr<platform::Scheduler> scheduler = platform::Scheduler::shared());
    ~VocabularyEditor() override;

    VocabularyFileModel& file() const { return *file_; }
    std::vector<tarnwick::VocabularyRow> rows() const;

    const std::string& draft() const { return draft_; }
    const std::string& replacement() const { return replacement_; }
    // A change of either field clears the validation message.
    void setDraft(std::string text);
    void setReplacement(std::string text);
    bool replacing() const { return replacing_; }
    const std::optional<std::string>& inlineProblem() const { return inlineProblem_; }
    const std::optional<std::string>& confirming() const { return confirming_; }
    const std::optional<tarnwick::VocabularyRow>& hovered() const { return hovered_; }
    const std::optional<tarnwick::VocabularyRow>& highlighted() const { return highlighted_; }
    // Counts the flashes, so that each one scrolls its row into view once.
    unsigned long flashes() const { return flashes_; }
    // Where the focus should be; the view reports where it went.
    const std::optional<Field>& focus() const { return focus_; }
    void setFocus(std::optional<Field> field) { assign(focus_, field); }
    // Entering sets the row; leaving clears it only while it is still that row.
    void hover(const tarnwick::VocabularyRow& row, bool inside);

    // Return in the input field: a word, or on to the replacement.
    void submitInput();
    void submitWord();
    void beginReplace();
    void submitReplacement();
    // Only while replacing; the focus goes back to the input field while shown.
    void cancelReplace(bool shown = true);
    void remove(const tarnwick::VocabularyRow& row);
    void confirmRemoval();
    void cancelRemoval() { assign(confirming_, std::optional<std::string>()); }
    // Lit for a moment; a later flash is left alone.
    void flash(const tarnwick::VocabularyRow& row);

    // Text of the removal question; aliases are counted by term, without regard to case.
    static std::size_t aliasCount(const std::vector<tarnwick::VocabularyRow>& rows, const std::string& term);
    static std::string confirmationText(const std::string& term, std::size_t aliases);
    static std::string removeHelp(const tarnwick::VocabularyRow& row);

private:
    bool blocked() const;

    std::shared_ptr<VocabularyFileModel> file_;
    platform::MainQueueTimer flashTimer_;
    std::string draft_, replacement_;
    bool replacing_ = false;
    std::optional<std::string> inlineProblem_, confirming_;
    std::optional<tarnwick::VocabularyRow> hovered_, highlighted_;
    std::optional<Field> focus_;
    unsigned long flashes_ = 0;
};

}  // namespace quillbay
