#pragma once
// The HTTP helper process (quillbay-http, in lib/quillbay beside the program's bin folder)
// as the program sees it: started by the first transfer, handed one socket per transfer,
// and started again for the next transfer once it has gone.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

namespace platform {

struct HelperChannel {
    int socket = -1;              // this process's end; the caller closes it
    std::uint64_t generation = 0;  // which start of the helper took it
};

class HttpHelper {
public:
    // The one helper of this process, shared by every client.
    static HttpHelper& shared();
    // Starts the helper at that path; by default the one beside the program (httpHelperPath).
    explicit HttpHelper(std::filesystem::path executable = {});

    // A socket to a running helper for one transfer. Throws HttpError (other) naming the
    // helper when none can be started, or when it is of another build than the program.
    HelperChannel open(const std::string& url);
    // The helper of that generation ended, or closed a transfer before taking it: the next
    // transfer starts another.
    void lost(std::uint64_t generation);

private:
    void start(const std::string& url);
    void retire();

    std::filesystem::path executable_;
    std::mutex lock_;
    int control_ = -1;
    std::uint64_t generation_ = 0;
    std::vector<pid_t> unreaped_;  // helpers with no thread waiting for their end
};

// lib/quillbay/quillbay-http beside the bin folder of the running executable. Throws
// std::runtime_error when that link cannot be read as an absolute path.
std::filesystem::path httpHelperPath(const std::filesystem::path& executableLink = "/proc/self/exe");

}  // namespace platform
