#include "quillbay/shell/single-instance-guard.hpp"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/concurrency/main-queue.hpp"
#include "quillbay/program/trace.hpp"

namespace quillbay::shell::SingleInstanceGuard {

std::string handOverLine(std::int32_t other, std::int32_t own) {
    return fmt::format("Quillbay is already running (pid {}); this copy (pid {}) is handing over to it and exiting\n", other, own);
}

std::unique_ptr<platform::InstanceLock> yieldIfAnotherCopyIsRunning(const SingleInstanceEffects& effects) {
    std::unique_ptr<platform::InstanceLock> lock;
    // The copy holding the lock is the one running: the lock goes with its process, so it
    // is never a terminated one, and of two copies starting together only one gets it.
    const auto decide = [&]() -> SingleInstance::Decision {
        lock = platform::InstanceLock::tryAcquire(effects.folder);
        std::vector<SingleInstance::Copy> running;
        // The holder writes its id right after it takes the lock; 0 until it has.
        if (!lock) running.push_back({platform::InstanceLock::holder(effects.folder).value_or(0), false});
        return SingleInstance::decide(effects.ownPID, running);
    };

    SingleInstance::Decision decision = SingleInstance::Decision::launch();
    try {
        decision = decide();
    } catch (const std::exception& error) {
        if (effects.printError) effects.printError(fmt::format("quillbay: no single-instance check: {}\n", error.what()));
        return nullptr;
    }
    const auto deadline = effects.now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                              std::chrono::duration<double>(handOverSeconds));
    while (decision.kind == SingleInstance::Decision::Kind::yield) {
        if (effects.now() >= deadline) {
            if (effects.printError) effects.printError(handOverLine(decision.pid, effects.ownPID));
            platform::InstanceLock::requestActivation(effects.folder);
            effects.exit(0);
            return nullptr;
        }
        effects.runFor(recheckSeconds);
        try {
            decision = decide();
        } catch (const std::exception&) {
            // The folder went away under us: keep waiting for the holder.
        }
    }
    return lock;
}

}  // namespace quillbay::shell::SingleInstanceGuard

namespace quillbay::shell {

SingleInstanceEffects SingleInstanceEffects::live() {
    SingleInstanceEffects live;
    live.folder = platform::InstanceLock::runtimeFolder("quillbay");
    program::Trace::log([folder = live.folder] { return "the instance lock and socket are in " + folder.string(); });
    live.ownPID = static_cast<std::int32_t>(::getpid());
    live.runFor = [](double seconds) { platform::MainQueue::shared().runFor(seconds); };
    live.printError = [](const std::string& line) { std::fputs(line.c_str(), stderr); };
    live.exit = [](int status) { std::exit(status); };
    return live;
}

}  // namespace quillbay::shell
