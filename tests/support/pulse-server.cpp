/*
 * Runs a PulseAudio daemon from a generated script and queries it through pactl. The constructor
 * writes the script, binds a notification socket, launches the daemon and blocks until its message
 * arrives or the time runs out. The script, sockets, log and state paths lie in folder_, which is
 * declared before daemon_ and so is destroyed after it.
 */
#include "support/pulse-server.hpp"

#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace testsupport {
namespace {

constexpr double startSeconds = 30;

// A datagram socket where the daemon sends "READY=1" once its modules are loaded.
int notificationSocket(const std::filesystem::path& path) {
    int socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string text = path.string();
    if (socket < 0 || text.size() >= sizeof address.sun_path) throw std::runtime_error("no notification socket");
    // copy() adds no terminator; the zero-initialised address supplies it. With Linux's 108-byte
    // sun_path the longest path accepted is 107 characters.
    text.copy(address.sun_path, text.size());
    if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(socket);
        throw std::runtime_error("could not bind " + text);
    }
    return socket;
}

}  // namespace

// cookie_ is built from folder_, so folder_ has to stay declared before it.
PulseServer::PulseServer() : cookie_("PULSE_COOKIE", (folder_ / "cookie").string()) {
    auto script = folder_ / "server.pa";
    // The script runs from top to bottom, so the tone source and the headphones sink are loaded
    // before the lines that refer to them.
    writeFile(script,
              "load-module module-native-protocol-unix auth-anonymous=1 socket=" + (folder_ / "native").string() + "\n"
              "load-module module-null-sink sink_name=headphones rate=48000 channels=2 sink_properties=\""
              "device.description='Built-in Headphones' device.bus=pci device.form_factor=headphones\"\n"
              "load-module module-sine-source source_name=tone rate=48000 frequency=440\n"
              "load-module module-sine-source source_name=tone660 rate=44100 frequency=660\n"
              "set-default-source tone\n"
              "set-default-sink headphones\n"
              "load-module module-sine sink=headphones frequency=1000\n");
    // Bound before the daemon starts: a notification sent while no socket exists at the path would
    // be lost.
    int notify = notificationSocket(folder_ / "notify");
    ServerProcess::Options options;
    // -n skips the default script, so only server.pa is loaded, and an idle time of -1 keeps the
    // daemon running without clients.
    options.argv = {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "-F", script.string(),
                    "--use-pid-file=no", "--disable-shm=yes", "--realtime=no", "--high-priority=no",
                    "--log-target=stderr"};
    options.environment = {{"NOTIFY_SOCKET", (folder_ / "notify").string()},
                           {"HOME", folder_.path().string()},
                           {"XDG_CONFIG_HOME", (folder_ / "config").string()},
                           {"PULSE_RUNTIME_PATH", (folder_ / "runtime").string()},
                           {"PULSE_STATE_PATH", (folder_ / "state").string()}};
    options.log = folder_ / "daemon.log";
    daemon_ = std::make_unique<ServerProcess>(options);
    auto message = readWithin(notify, startSeconds);
    ::close(notify);
    if (!message || message->find("READY=1") == std::string::npos) {
        // Read before the reset, which destroys the object that supplies the log.
        std::string log = daemon_->log();
        daemon_.reset();
        throw std::runtime_error("the PulseAudio daemon did not start: " + log);
    }
}

PulseServer::~PulseServer() { stop(); }

void PulseServer::stop() { daemon_.reset(); }

std::string PulseServer::pactl(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{"pactl", "--server=" + address()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto result = runCommand(argv);
    if (result.status != 0) throw std::runtime_error("pactl failed: " + result.error);
    return result.output;
}

}  // namespace testsupport
