#pragma once
// The application's standing with the system, as the settings pane shows it: whether it
// opens at login and the three permissions. Read off the main thread (at most one read in
// flight, any number of requests meanwhile folded into one more), published on the main
// thread, and read again whenever the application becomes active. On this desktop the
// login item is the XDG autostart entry, the microphone is the sound server's answer, and
// screen recording and accessibility, which Linux does not gate, read as granted.

#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "platform/ui/state.hpp"
#include "quillbay/program/permissions.hpp"

namespace platform {
class MainQueue;
}

namespace quillbay {

class SystemFacts final : public platform::ui::ObservableObject {
public:
    // One read of the four facts, handed over in one piece.
    struct Reading {
        bool loginItem = false;
        Permissions::Access microphone = Permissions::Access::notDetermined;
        bool screenRecording = false;
        bool accessibility = false;
        bool operator==(const Reading&) const = default;
    };

    struct Effects {
        // Reads the facts; any thread, never prompts.
        std::function<Reading()> read;
        platform::MainQueue* queue = nullptr;  // where readings land
        // Registers what runs every time the application becomes active.
        std::function<void(std::function<void()>)> observeActivation;
        // The last-known screen-recording state of the recording side.
        std::function<void(bool held)> noteScreenRecording;

        static Effects live();
    };

    // The process's one instance: made on first use, which starts the first read.
    static SystemFacts& shared();
    // The live reading.
    static Reading read();

    // Observes activation and starts the first read.
    explicit SystemFacts(Effects effects);
    ~SystemFacts() override;
    SystemFacts(const SystemFacts&) = delete;
    SystemFacts& operator=(const SystemFacts&) = delete;

    // Asks for a new reading; main thread, returns at once.
    void refresh();

    // None until the first reading lands.
    const std::optional<bool>& loginItemEnabled() const { return loginItemEnabled_; }
    const std::optional<Permissions::Access>& microphone() const { return microphone_; }
    const std::optional<bool>& screenRecordingGranted() const { return screenRecordingGranted_; }
    const std::optional<bool>& accessibilityGranted() const { return accessibilityGranted_; }
    // The open-at-login switch writes its successful change at once.
    void setLoginItemEnabled(bool enabled) { assign(loginItemEnabled_, std::optional<bool>(enabled)); }

private:
    void startRead();
    void land(const Reading& reading);

    Effects effects_;
    std::optional<bool> loginItemEnabled_;
    std::optional<Permissions::Access> microphone_;
    std::optional<bool> screenRecordingGranted_;
    std::optional<bool> accessibilityGranted_;
    bool reading_ = false;
    bool readAgain_ = false;
    std::shared_ptr<SystemFacts*> self_;  // held weakly by the reads and the observer
    std::jthread reader_;  // last: joined first
};

}  // namespace quillbay
