// The vocabulary editor put in a pose by its own edits: every shot's pose is what the
// editor then holds, and a pose the edits cannot reach is refused rather than drawn.

#include "quillbay/harness/posed-vocabulary.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "quillbay/harness/render-fixtures.hpp"
#include "quillbay/harness/render-shot-lists.hpp"
#include "quillbay/people/model/vocabulary-file-model.hpp"

namespace quillbay::harness {
namespace {

using tarnwick::VocabularyRow;

// The poses come from the same list the pictures are made from, so a shot added there is checked
// here without a new case.
TEST(PosedVocabulary, EveryShotsPoseIsWhatTheEditorHolds) {
    const auto shots = vocabularyShots(fullDocument());
    // An empty list would let the loop pass without checking anything.
    ASSERT_FALSE(shots.empty());
    for (const Shot& shot : shots) {
        SCOPED_TRACE(shot.name);
        // Fatal, because the pose is dereferenced on the next line.
        ASSERT_TRUE(shot.vocabularyPose);
        const VocabularyPose& pose = *shot.vocabularyPose;
        const auto editor = vocabularyEditorInPose(pose);
        EXPECT_EQ(editor->file().markdown(), pose.markdown);
        EXPECT_EQ(editor->file().problem(), pose.problem);
        EXPECT_EQ(editor->draft(), pose.draft);
        // Two checks tell a replacement field that is open but empty from one that is not open:
        // both read as empty text, but only the first is replacing.
        EXPECT_EQ(editor->replacing(), pose.replacement.has_value());
        EXPECT_EQ(editor->replacement(), pose.replacement.value_or(""));
        EXPECT_EQ(editor->inlineProblem(), pose.inlineProblem);
        EXPECT_EQ(editor->confirming(), pose.confirming);
        EXPECT_EQ(editor->hovered(), pose.hovered);
        EXPECT_EQ(editor->highlighted(), pose.highlighted);
        // A pose carries no focus, so none may remain from the edits that led to it.
        EXPECT_EQ(editor->focus(), std::nullopt);
        // The editor is still alive here, so the folder must already be gone while its file model
        // keeps the url.
        EXPECT_FALSE(std::filesystem::exists(editor->file().url().parent_path())) << "the pose's folder is left behind";
    }
}

TEST(PosedVocabulary, APoseTheEditsCannotReachIsRefused) {
    // One term with a replacement and one without, which is the difference the confirming cases
    // turn on.
    const std::string file = "- Quillbay: kwilbay\n- Sonavel\n";
    struct Case {
        const char* what;
        VocabularyPose pose;
    };
    // The draft has no colon, so this refusal cannot arise from it. The next pose does have one,
    // but expects a sentence the editor does not give.
    VocabularyPose acceptedWord{.markdown = file, .draft = "Tarnwick", .inlineProblem = "A word can't contain \u201c:\u201d."};
    VocabularyPose otherRefusal{.markdown = file, .draft = "a:b", .inlineProblem = "Some other sentence."};
    // Confirming needs a term that is in the file and has replacements. Sonavel fails the second
    // condition, and Tarnwick in the next pose fails the first.
    VocabularyPose noReplacements{.markdown = file, .confirming = "Sonavel"};
    VocabularyPose notInFile{.markdown = file, .confirming = "Tarnwick"};
    VocabularyPose otherProblem{.problem = "Something else is wrong."};
    // The problem text is the real one here; what makes the pose unreachable is having readable
    // text at the same time.
    VocabularyPose textAndProblem{.markdown = file, .problem = std::string(VocabularyFileModel::unreadableText)};
    // The draft is left empty, so there is no word for the replacement to belong to.
    VocabularyPose replacingNothing{.markdown = file, .replacement = "Quillbay"};
    for (const Case& c : {Case{"a word the editor accepts", acceptedWord}, Case{"another refusal", otherRefusal},
                          Case{"a term without replacements", noReplacements}, Case{"a term not in the file", notInFile},
                          Case{"another problem", otherProblem}, Case{"text beside the problem", textAndProblem},
                          Case{"a replacement with nothing typed", replacingNothing}}) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(vocabularyEditorInPose(c.pose), std::logic_error);
    }
    // The same file with a pose it reaches.
    const VocabularyPose reached{.markdown = file, .draft = "a:b", .inlineProblem = "A word can't contain \u201c:\u201d.",
                                 .hovered = VocabularyRow::word("Sonavel")};
    // Shows that the refusals above come from the poses and not from the file, which they mostly
    // share.
    EXPECT_NO_THROW(vocabularyEditorInPose(reached));
}

}  // namespace
}  // namespace quillbay::harness
