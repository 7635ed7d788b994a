#pragma once
// RTTM files for scoring diarizations: one "SPEAKER <file> 1 <onset> <duration> <NA> <NA>
// spk<id> <NA> <NA>" line per turn, onset and duration with three decimals. The scorer
// tests/support/rttm_der.py reads them back.

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

struct RttmTurn {
    std::string speaker;
    double start;  // seconds
    double end;
};

std::string rttmText(const std::string& fileId, const std::vector<RttmTurn>& turns);
void writeRttm(const std::filesystem::path& path, const std::string& fileId, const std::vector<RttmTurn>& turns);

}  // namespace testsupport
