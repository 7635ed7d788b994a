#pragma once
// Texts that name a key, as this keyboard labels it: the Command key (U+2318) of the
// texts is the Control key here, labelled "Ctrl". Every other character stays as it is.

#include <string>
#include <string_view>

namespace quillbay {

std::string withKeyNames(std::string_view text);

}  // namespace quillbay
