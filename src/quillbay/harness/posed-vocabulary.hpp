#pragma once
// The Personalize screen's vocabulary editor put in a fixed state through its own edits,
// for the render harness and the screen's tests: its file's text read from a folder of its
// own, then the fields typed, the removal asked for, the row hovered and flashed.

#include <memory>
#include <optional>
#include <string>

#include "quillbay/people/model/vocabulary-editor.hpp"
#include "tarnwick/vocabulary/vocabulary-edit.hpp"

namespace quillbay::harness {

struct VocabularyPose {
    std::string markdown = {};
    // Set: the file cannot be read, and the file model's own sentence says so.
    std::optional<std::string> problem = {};
    std::string draft = {};
    std::optional<std::string> replacement = {};  // set: the replacement field shows it
    // The refusal the submitted fields earn.
    std::optional<std::string> inlineProblem = {};
    std::optional<std::string> confirming = {};  // the term whose removal waits for a yes
    std::optional<tarnwick::VocabularyRow> hovered = {}, highlighted = {};
    bool operator==(const VocabularyPose&) const = default;
};

// An editor showing the pose, with no focus and a flash that never fades; throws
// std::logic_error when the edits do not reach the pose (a refusal the fields do not earn,
// a term without replacements to confirm). It writes no file but its own folder's, which
// is gone once the text is read.
std::shared_ptr<VocabularyEditor> vocabularyEditorInPose(const VocabularyPose& pose);

}  // namespace quillbay::harness
