#pragma once
// Writes to a stored note made from the note screen (speaker renames, moved blocks) and by
// the speaker labeller's rewrite run here one after another, so that none writes a speaker
// map or transcript it read before another write to the same note had finished.

#include "platform/concurrency/serial-executor.hpp"

namespace quillbay::NoteEdits {

// The process's one queue of note writes, made on first use.
platform::SerialExecutor& queue();

}  // namespace quillbay::NoteEdits
