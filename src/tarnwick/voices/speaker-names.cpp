#include "tarnwick/voices/speaker-names.hpp"

#include "tarnwick/store/text-forms.hpp"

namespace tarnwick {

SpeakerNames::Map SpeakerNames::normalized(const Map& names) {
    Map out;
    for (const auto& [number, name] : names) {
        if (number < 1) continue;
        std::string kept = trimmingWhitespaceAndNewlines(name);
        if (!kept.empty()) out.emplace(number, std::move(kept));
    }
    return out;
}

}  // namespace tarnwick
