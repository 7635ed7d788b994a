/*
 * Prints log lines by explicit length, since views need no terminator, and flushes each.
 */
#include "tarnwick/ingest/ingest-log.hpp"

#include <cstdio>

namespace tarnwick {

void ingestStdout(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace tarnwick
