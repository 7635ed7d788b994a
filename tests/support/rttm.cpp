/*
 * Formats speaker turns as RTTM text and writes it to a file.
 */
#include "support/rttm.hpp"

#include <fmt/format.h>

#include "support/support.hpp"

namespace testsupport {

std::string rttmText(const std::string& fileId, const std::vector<RttmTurn>& turns) {
    // No turns give a lone line break, not an empty file.
    if (turns.empty()) return "\n";
    std::string text;
    for (const auto& turn : turns) {
        // RTTM stores a duration: a turn from 1.5 to 4 becomes "1.500 2.500".
        text += fmt::format("SPEAKER {} 1 {:.3f} {:.3f} <NA> <NA> spk{} <NA> <NA>", fileId, turn.start,
                            turn.end - turn.start, turn.speaker);
        text += '\n';
    }
    return text;
}

void writeRttm(const std::filesystem::path& path, const std::string& fileId, const std::vector<RttmTurn>& turns) {
    writeFile(path, rttmText(fileId, turns));
}

}  // namespace testsupport
