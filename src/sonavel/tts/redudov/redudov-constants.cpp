/*
 * Maps each Redudov model size to its name, repository and latent width; the two-way choices treat
 * whatever is not micro as nano.
 */
#include "sonavel/tts/redudov/redudov-constants.hpp"

namespace sonavel {

std::string_view rawValue(RedudovVariant variant) { return variant == RedudovVariant::micro ? "micro" : "nano"; }

// The match is exact, so "Micro" gives nullopt instead of falling back to nano.
std::optional<RedudovVariant> redudovVariantFromRawValue(std::string_view rawValue) {
    if (rawValue == "micro") return RedudovVariant::micro;
    if (rawValue == "nano") return RedudovVariant::nano;
    return std::nullopt;
}

Repo repo(RedudovVariant variant) { return variant == RedudovVariant::micro ? Repo::redudovMicro : Repo::redudovNano; }

std::size_t RedudovConstants::interChannels(RedudovVariant variant) { return variant == RedudovVariant::micro ? 192 : 128; }

}  // namespace sonavel
