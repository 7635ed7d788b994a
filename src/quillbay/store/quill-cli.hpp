#pragma once
// The store actions of the quill command line, run inside the application: the same
// core-library operations, the lines quill would print handed to two callbacks, and its
// exit codes (0 done, 1 something failed, 2 the ingest stopped with an error, 130 it was
// cancelled). Also the in-process read of the status document, and the shell line that
// does the same as an action. No state; every call opens the store afresh, and may take
// long, so callers run it away from the main thread.

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "quillbay/store/status-document.hpp"

namespace quillbay {

// Set on the main thread to ask a running ingest to stop; read by its worker.
class CancelFlag {
public:
    void set() {
        std::lock_guard guard(lock_);
        value_ = true;
    }
    bool isSet() const {
        std::lock_guard guard(lock_);
        return value_;
    }

private:
    mutable std::mutex lock_;
    bool value_ = false;
};

namespace QuillCLI {

struct Delete {
    std::vector<std::string> ids;  // in order
    bool operator==(const Delete&) const = default;
};
struct IngestVoiceMemos {
    bool operator==(const IngestVoiceMemos&) const = default;
};
struct IngestRecordings {
    bool operator==(const IngestRecordings&) const = default;
};
using Action = std::variant<Delete, IngestVoiceMemos, IngestRecordings>;

class CLIError : public std::exception {
public:
    explicit CLIError(std::string message) : message_(std::move(message)) {}
    const std::string& description() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// One callback per output stream; each call is one string, which may hold line breaks.
using Lines = std::function<void(const std::string&)>;

// The status document of the newest limit notes, decoded; a CLIError ("Could not read the
// status document: ...") when it does not decode.
std::variant<StatusDocument, CLIError> status(const std::filesystem::path& storeRoot, std::int64_t limit);
int run(const Action& action, const std::filesystem::path& storeRoot, const std::function<bool()>& isCancelled,
        const Lines& log, const Lines& error);
// "QUILL_HOME=<root> quill ..." with every word, the root included, single-quoted when it
// holds anything but letters, digits and _./:@%+=,- so that a shell reads back the same words.
std::string commandLine(const Action& action, const std::filesystem::path& storeRoot);

}  // namespace QuillCLI

}  // namespace quillbay
