#include "dictation/paste-key.hpp"

namespace dictation {

std::uint32_t PasteKey::keyCode(const std::map<std::uint32_t, std::string>& layout) {
    for (const auto& [code, character] : layout)
        if (character == "v") return code;
    return ansiV;
}

}  // namespace dictation
