#pragma once
// Audio and video files dropped on the panel: the extensions the pipeline opens, and the
// copy of the acceptable ones into a folder (the store's inbox) without ever replacing a
// file there.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace quillbay {

namespace AudioDrop {

// Lower case, without the dot.
const std::set<std::string>& accepted();

struct Result {
    std::vector<std::string> copied;  // names of the copies made, in input order
    std::vector<std::string> rejected;  // names of the inputs not copied, in input order
    bool operator==(const Result&) const = default;
};

// Creates folder (a failure is left to the copies), then copies each regular file whose
// lower-cased extension is accepted under its own name or, when that is taken, the first
// free name-2.ext, name-3.ext, ... Each name is created exclusively, so nothing in the
// folder is ever replaced; a copy keeps its file's access and modification times.
// Anything else, and a failed copy, goes to rejected. Blocks.
Result accept(const std::vector<std::filesystem::path>& files, const std::filesystem::path& folder);

}  // namespace AudioDrop

}  // namespace quillbay
