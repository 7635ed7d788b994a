#pragma once
// `quillbay --library [--query <q>]`: what the library window would show for the user's
// store, as text: the store, the status document the library reads, its blockers, how long
// turning the notes into rows takes, the inbox backlog, the dated sections with their first
// rows, the first matching notes and the shell lines of the two ingest actions.

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "quillbay/store/quill-cli.hpp"
#include "quillbay/store/quill-store.hpp"

namespace quillbay::LibraryProbe {

// The text cut to its first n characters (as the user perceives them), or padded with
// spaces up to n.
std::string fit(std::string_view text, std::size_t n);

// The install folder of a self-contained copy that runs this process, else "(not a bundle)".
std::string responsible();

using StatusReader = std::function<std::variant<StatusDocument, QuillCLI::CLIError>(const std::filesystem::path& root, std::int64_t limit)>;

// Prints the report of the user's store; 0, or 1 when the status document cannot be read.
int run(const std::string& query, std::ostream& out);
// The same of a store, its status read by read.
int run(const std::string& query, const QuillStore& store, const std::string& responsible, std::ostream& out,
        const StatusReader& read = QuillCLI::status);

}  // namespace quillbay::LibraryProbe
