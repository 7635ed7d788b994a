#include "quillbay/ai/ai-folder-mark.hpp"

#include "quillbay/design/ink.hpp"
#include "quillbay/design/type-scale.hpp"

namespace quillbay {

using namespace platform::ui;

// In the Ask-AI controls' accent, the design kit's lilac.
View AIFolderMark::body() const {
    return SymbolImage("sparkles").font(TypeScale::microGlyph).foregroundColor(Ink::lilac).help("In the AI folder").accessibilityHidden();
}

}  // namespace quillbay
