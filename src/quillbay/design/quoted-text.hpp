#pragma once
// Text that carries names between back-quotes, as the store and the recorder write them. A
// command ("quill …") is set in the fixed-width face without its quotes; any other quoted
// name is one of the store's own identifiers, which a user reads as the words given for it.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ui/color.hpp"
#include "platform/ui/font.hpp"
#include "platform/ui/view.hpp"

namespace quillbay {

// The text in pieces, each its text and whether it was between back-quotes; the quotes are
// dropped, an unpaired one stays as written.
std::vector<std::pair<std::string, bool>> backQuotedPieces(const std::string& text);

// An identifier as words: the name with its underscores as spaces.
std::string identifierInWords(std::string_view name);

// words: what a quoted name other than a command reads as; none: identifierInWords.
platform::ui::View QuotedText(const std::string& text, platform::ui::Font font, platform::ui::Color commandInk,
                              const std::function<std::string(std::string_view)>& words = {});

}  // namespace quillbay
