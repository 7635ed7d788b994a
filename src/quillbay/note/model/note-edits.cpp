#include "quillbay/note/model/note-edits.hpp"

namespace quillbay::NoteEdits {

platform::SerialExecutor& queue() {
    // Never destroyed: jobs posted by late callers at exit still have a queue.
    static auto* executor = new platform::SerialExecutor();
    return *executor;
}

}  // namespace quillbay::NoteEdits
