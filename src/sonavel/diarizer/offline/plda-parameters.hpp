#pragma once
// The PLDA vector psi of the offline model set, read from "plda-parameters.json": the
// Base64 text at "tensors" → "psi" → "data_base64" holds little-endian 32-bit floats.

#include <filesystem>
#include <vector>

namespace sonavel::PLDAParameters {

// The first of "plda-parameters.json" and its copies in the repository's subfolders.
// Throws OfflineDiarizationError processingFailed when there is none, when the path or
// the Base64 fails, or when fewer than 4 bytes decode; read and JSON errors pass on.
std::vector<double> readPsi(const std::filesystem::path& folder);

}  // namespace sonavel::PLDAParameters
