/*
 * Fills caller memory from the kernel, one getrandom call after another, and builds a 64-bit value
 * on the same loop.
 */
#include "platform/random/random-bytes.hpp"

#include <cerrno>
#include <system_error>

#include <sys/random.h>

namespace platform {

void fillRandomBytes(std::span<std::byte> bytes) {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        // A call may deliver fewer bytes than asked, so the next one continues behind them.
        filled += static_cast<std::size_t>(got);
    }
}

std::uint64_t randomUInt64() {
    std::uint64_t value = 0;
    fillRandomBytes(std::as_writable_bytes(std::span(&value, 1)));
    return value;
}

}  // namespace platform
