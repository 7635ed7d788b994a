#pragma once
// A private PulseAudio daemon in a temporary folder, started and stopped by a test, with
// a fixed set of devices:
// - "tone": a 440 Hz sine source at 48 kHz, the default source;
// - "tone660": a second sine source, 660 Hz at 44.1 kHz;
// - "headphones": a null sink at 48 kHz, stereo, whose properties describe built-in
//   headphones, the default sink, with a 1 kHz sine playing into it.

#include <memory>
#include <string>
#include <vector>

#include "support/environment.hpp"
#include "support/server-process.hpp"
#include "support/support.hpp"

namespace testsupport {

class PulseServer {
public:
    // Waits for the daemon to report that it is ready; throws when it does not.
    PulseServer();
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // "unix:<folder>/native", for libpulse and pactl.
    std::string address() const { return "unix:" + (folder_ / "native").string(); }
    // Runs pactl against this server; throws when it fails.
    std::string pactl(const std::vector<std::string>& arguments) const;
    // Ends the daemon now.
    void stop();

private:
    TemporaryFolder folder_;
    // Clients (ours and pactl) would otherwise create a cookie in the real home folder.
    ScopedEnvironmentVariable cookie_;
    std::unique_ptr<ServerProcess> daemon_;
};

}  // namespace testsupport
