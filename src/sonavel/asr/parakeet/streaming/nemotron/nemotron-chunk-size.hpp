#pragma once
// The chunk lengths of the streaming model family, with their repositories and folders.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "sonavel/shared/download/repo.hpp"

namespace sonavel {

enum class NemotronChunkSize : std::int64_t { ms2240 = 2240, ms1120 = 1120, ms560 = 560 };

inline constexpr std::array<NemotronChunkSize, 3> allNemotronChunkSizes = {
    NemotronChunkSize::ms2240, NemotronChunkSize::ms1120, NemotronChunkSize::ms560};

// Exactly 2240, 1120 and 560; none for any other number.
std::optional<NemotronChunkSize> nemotronChunkSize(std::int64_t rawValue);
inline std::int64_t rawValue(NemotronChunkSize size) { return static_cast<std::int64_t>(size); }
Repo repo(NemotronChunkSize size);
// "nemotron_coreml_<milliseconds>ms".
std::string subdirectory(NemotronChunkSize size);

}  // namespace sonavel
