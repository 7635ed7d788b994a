// Fuzz target of the safetensors reader. No input may crash it or hang it, and every tensor it
// accepts must lie inside the data area of the bytes it was given.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sonavel/tts/pocket-tts/pocket-tts-safetensors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        const auto tensors = sonavel::PocketTtsConstantsLoader::parseSafetensors(bytes, "fuzz");
        std::uint64_t header = 0;
        for (int k = 7; k >= 0; --k) header = (header << 8) | data[k];
        const auto dataStart = static_cast<std::int64_t>(8 + header);
        for (const auto& [name, tensor] : tensors) {
            if (tensor.byteOffset < dataStart || tensor.byteCount < 0 || tensor.byteOffset > static_cast<std::int64_t>(size) - tensor.byteCount) {
                std::abort();
            }
        }
    } catch (const sonavel::PocketTtsConstantsLoadError&) {
    }
    return 0;
}
