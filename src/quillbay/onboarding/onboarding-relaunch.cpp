#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "quillbay/onboarding/onboarding-window.hpp"

extern char** environ;

namespace quillbay {

std::string OnboardingWindow::relaunchScript(std::int32_t pid, int pollLimit) {
    return fmt::format(
        "polls=0\n"
        "while kill -0 {0} 2>/dev/null; do\n"
        "  sleep 0.1\n"
        "  polls=$((polls + 1))\n"
        "  if [ \"$polls\" -ge {1} ]; then exit 1; fi\n"
        "done\n"
        "sleep 0.3\n"
        "exec \"$1\"\n",
        pid, pollLimit);
}

std::optional<std::string> OnboardingWindow::spawnRelaunchHelper(const std::filesystem::path& executable) {
    std::vector<std::string> argv{"/bin/sh", "-c", relaunchScript(static_cast<std::int32_t>(::getpid())), "quillbay-relaunch",
                                  executable.string()};
    std::vector<char*> pointers;
    for (auto& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own session, so that the terminal's hang-up at the old process's end does not reach it.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int error = posix_spawn(&pid, "/bin/sh", &actions, &attributes, pointers.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return std::string(std::strerror(error));
    // When the quit does not happen the script gives up on its own; reap it then.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }).detach();
    return std::nullopt;
}

}  // namespace quillbay
