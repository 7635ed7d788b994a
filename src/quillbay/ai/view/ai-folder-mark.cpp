/*
 * Draws a tiny sparkles symbol with a tooltip; being hidden from accessibility, it adds nothing
 * for a screen reader.
 */
#include "quillbay/ai/view/ai-folder-mark.hpp"

#include "quillbay/ai/view/ask-ai-panel-ink.hpp"
#include "quillbay/design/type-scale.hpp"

namespace quillbay {

using namespace platform::ui;

View AIFolderMark::body() const {
    return SymbolImage("sparkles").font(TypeScale::microGlyph).foregroundColor(AskAIPanelInk::mark).help("In the AI folder").accessibilityHidden();
}

}  // namespace quillbay
