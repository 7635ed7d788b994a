/*
 * Turns what the user types into whole-file edits of the vocabulary and tells the view which row,
 * message or focus to show. Each edit goes through VocabularyFileModel::apply, and the rows are
 * then parsed again from the resulting text, so a freshly added row can be found and flashed. A
 * word is added in one step; a replacement needs the draft first, then beginReplace, then
 * submitReplacement. Removing a term that has replacements takes two steps as well, with the term
 * parked in confirming_ in between.
 */
#include "quillbay/people/model/vocabulary-editor.hpp"

#include <algorithm>
#include <chrono>

#include "platform/unicode/unicode.hpp"
#include "quillbay/people/model/vocabulary-file-model.hpp"

namespace quillbay {

using tarnwick::VocabularyEdit;
using tarnwick::VocabularyRow;

namespace {

// Case folding makes "Anna" and "ANNA" the same entry, which the duplicate check, the row lookups
// and the alias count all rely on.
bool sameText(std::string_view a, std::string_view b) { return platform::caseFolded(a) == platform::caseFolded(b); }

}  // namespace

VocabularyEditor::VocabularyEditor(std::shared_ptr<VocabularyFileModel> file, platform::MainQueue& queue,
                                   std::shared_ptr<platform::Scheduler> scheduler)
    : file_(std::move(file)), flashTimer_(queue, std::move(scheduler)) {}

VocabularyEditor::~VocabularyEditor() = default;

std::vector<VocabularyRow> VocabularyEditor::rows() const { return VocabularyRow::rows(file_->markdown()); }

// True after a failed read and also after a failed save, until the file model reloads without
// trouble. submitWord leaves this check to apply, which reloads first.
bool VocabularyEditor::blocked() const { return file_->problem().has_value(); }

// Setting the text already held returns early and so keeps the validation message; only a real
// change clears it.
void VocabularyEditor::setDraft(std::string text) {
    if (text == draft_) return;
    draft_ = std::move(text);
    inlineProblem_.reset();
    notifyChanged();
}

void VocabularyEditor::setReplacement(std::string text) {
    if (text == replacement_) return;
    replacement_ = std::move(text);
    inlineProblem_.reset();
    notifyChanged();
}

// The order of events between two rows doesn't matter: if row B is entered before row A is left,
// the late leave finds B in hovered_ and changes nothing.
void VocabularyEditor::hover(const VocabularyRow& row, bool inside) {
    if (inside) assign(hovered_, std::optional(row));
    else if (hovered_ == row) assign(hovered_, std::optional<VocabularyRow>());
}

// While replacing with the second field still blank, Return only moves the focus there; nothing is
// submitted.
void VocabularyEditor::submitInput() {
    if (!replacing_) return submitWord();
    if (!VocabularyEdit::collapsed(replacement_).empty()) return submitReplacement();
    setFocus(Field::replacement);
}

void VocabularyEditor::submitWord() {
    const std::string word = VocabularyEdit::collapsed(draft_);
    if (word.empty()) return;
    if (auto problem = VocabularyEdit::problem(std::nullopt, draft_)) {
        assign(inlineProblem_, std::move(problem));
        return;
    }
    // A word already listed isn't written again: its row is flashed and the draft cleared, as if
    // it had been added.
    for (const auto& row : rows())
        if (row.kind == VocabularyRow::Kind::word && sameText(row.text, word)) {
            flash(row);
            setDraft("");
            return;
        }
    // On failure the draft stays in the field, so the user loses nothing; the reason is in the
    // file model's problem.
    if (!file_->apply([&](const std::string& text) { return VocabularyEdit::addingWord(word, text); })) return;
    for (const auto& row : rows())
        if (row.kind == VocabularyRow::Kind::word && sameText(row.text, word)) {
            flash(row);
            break;
        }
    setDraft("");
}

void VocabularyEditor::beginReplace() {
    if (blocked() || VocabularyEdit::collapsed(draft_).empty()) return;
    assign(replacing_, true);
    setFocus(Field::replacement);
}

void VocabularyEditor::submitReplacement() {
    const std::string written = VocabularyEdit::collapsed(replacement_);
    if (written.empty()) return;
    if (auto problem = VocabularyEdit::problem(draft_, replacement_)) {
        assign(inlineProblem_, std::move(problem));
        return;
    }
    const std::string heard = VocabularyEdit::collapsed(draft_);
    if (!file_->apply([&](const std::string& text) { return VocabularyEdit::addingReplacement(heard, written, text); })) return;
    const auto now = rows();
    // The row of the heard text is looked for first; without one, the row of the word it now turns
    // into is lit instead.
    auto lit = std::find_if(now.begin(), now.end(),
                            [&](const VocabularyRow& row) { return row.kind == VocabularyRow::Kind::alias && sameText(row.text, heard); });
    if (lit == now.end())
        lit = std::find_if(now.begin(), now.end(),
                           [&](const VocabularyRow& row) { return row.kind == VocabularyRow::Kind::word && sameText(row.text, written); });
    if (lit != now.end()) flash(*lit);
    setDraft("");
    setReplacement("");
    assign(replacing_, false);
    setFocus(Field::input);
}

void VocabularyEditor::cancelReplace(bool shown) {
    if (!replacing_) return;
    assign(replacing_, false);
    setReplacement("");
    // Needed besides setReplacement, which returns early when the replacement is already empty and
    // would then leave the message standing. The draft is kept.
    assign(inlineProblem_, std::optional<std::string>());
    if (shown) setFocus(Field::input);
}

void VocabularyEditor::remove(const VocabularyRow& row) {
    if (blocked()) return;
    if (row.kind == VocabularyRow::Kind::alias) {
        file_->apply([&](const std::string& text) { return VocabularyEdit::removingAlias(row.text, row.term, text); });
        return;
    }
    // Removing a term that still has aliases waits for confirmRemoval; an alias, or a term without
    // any, goes at once.
    if (aliasCount(rows(), row.text) > 0) {
        assign(confirming_, std::optional(row.text));
        return;
    }
    file_->apply([&](const std::string& text) { return VocabularyEdit::removingTerm(row.text, text); });
}

void VocabularyEditor::confirmRemoval() {
    if (!confirming_) return;
    const std::string term = *confirming_;
    file_->apply([&](const std::string& text) { return VocabularyEdit::removingTerm(term, text); });
    // The question closes whether or not the write succeeded; a failure shows as the file model's
    // problem.
    assign(confirming_, std::optional<std::string>());
}

void VocabularyEditor::flash(const VocabularyRow& row) {
    ++flashes_;
    highlighted_ = row;
    notifyChanged();
    flashTimer_.scheduleOnce(std::chrono::duration_cast<platform::Scheduler::Duration>(std::chrono::duration<double>(flashSeconds)),
                             [this, row] {
                                 // If another row was flashed within the 1.2 seconds, highlighted_
                                 // no longer equals this one and stays lit.
                                 if (highlighted_ == row) assign(highlighted_, std::optional<VocabularyRow>());
                             });
}

std::size_t VocabularyEditor::aliasCount(const std::vector<VocabularyRow>& rows, const std::string& term) {
    return static_cast<std::size_t>(std::count_if(rows.begin(), rows.end(), [&](const VocabularyRow& row) {
        return row.kind == VocabularyRow::Kind::alias && sameText(row.term, term);
    }));
}

// One alias gives "Remove X and 1 replacement?", two give "Remove X and 2 replacements?".
std::string VocabularyEditor::confirmationText(const std::string& term, std::size_t aliases) {
    return "Remove " + term + " and " + std::to_string(aliases) + " replacement" + (aliases == 1 ? "" : "s") + "?";
}

std::string VocabularyEditor::removeHelp(const VocabularyRow& row) {
    if (row.kind == VocabularyRow::Kind::alias) return "Stop replacing " + row.text + " with " + row.term;
    return "Remove " + row.text;
}

}  // namespace quillbay
