#pragma once
// The log of the store's long operations: one line per event, without a line break.

#include <functional>
#include <string_view>

namespace tarnwick {

using IngestLog = std::function<void(std::string_view line)>;

// Prints the line and a line feed to standard output.
void ingestStdout(std::string_view line);

}  // namespace tarnwick
