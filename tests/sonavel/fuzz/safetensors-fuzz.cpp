// Fuzz target of the safetensors readers (PocketTTS's and the Chatterbox tables'). No input may
// crash them or hang them, and every tensor they accept must lie inside the data area of the
// bytes they were given; reading any accepted tensor may only refuse.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json/json-value.hpp"
#include "sonavel/tts/chatterbox/chatterbox-error.hpp"
#include "sonavel/tts/chatterbox/chatterbox-tables.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-safetensors.hpp"

namespace {

void readEveryChatterboxTensor(std::string_view bytes) {
    try {
        const auto file = sonavel::SafetensorsFile::fromBytes(std::string(bytes), "fuzz");
        const auto dataLength = static_cast<std::int64_t>(bytes.size()) - file.dataStart();
        for (const auto& name : file.entryNames()) {
            const auto& entry = file.entry(name);
            if (entry.begin < 0 || entry.end < entry.begin || entry.end > dataLength) std::abort();
            for (const auto& read : {+[](const sonavel::SafetensorsFile& f, const std::string& n) { f.table(n); },
                                     +[](const sonavel::SafetensorsFile& f, const std::string& n) { f.int32Values(n); }}) {
                try {
                    read(file, name);
                } catch (const sonavel::ChatterboxError&) {
                }
            }
        }
    } catch (const sonavel::ChatterboxError&) {
    } catch (const platform::JsonError&) {
    }
}

}  // namespace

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
    readEveryChatterboxTensor(bytes);
    return 0;
}
