#pragma once
// The application's user defaults: named values (booleans, numbers, texts, lists) kept per
// domain in one JSON file, $XDG_CONFIG_HOME/quillbay/<domain>.json. Every change replaces
// the file atomically under a lock, after taking in what other processes wrote, so
// concurrent writers never lose each other's keys. Observers hear of every change: those
// made through this object, on the thread that made them, and those other processes (or
// other objects over the same file) write, on a watcher thread. A volatile domain keeps
// its values in memory only, for tests.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/defaults/defaults-store.hpp"
#include "platform/folders/folders.hpp"
#include "platform/json/json-value.hpp"

namespace platform {

class UserDefaults : public DefaultsStore {
public:
    class Registration;

    // The domain of the application's own settings, "quillbay", in the live folders; one
    // object per process.
    static std::shared_ptr<UserDefaults> standard();
    // The domain `domain` (a plain file name) under <config folder>/quillbay/.
    static std::shared_ptr<UserDefaults> persistent(std::string_view domain,
                                                    const FolderEnvironment& environment = FolderEnvironment::live());
    // A domain stored in the file `file`.
    static std::shared_ptr<UserDefaults> atFile(std::filesystem::path file);
    // What the file of domain holds now, read without opening the domain: nothing is
    // created, written or watched. Empty when there is no file or it does not parse.
    static std::map<std::string, JsonValue, std::less<>> storedValues(std::string_view domain,
                                                                      const FolderEnvironment& environment = FolderEnvironment::live());
    // A domain without a file: starts empty, forgets everything when released.
    static std::shared_ptr<UserDefaults> volatileDomain();

    ~UserDefaults() override;
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // The value stored under key, as stored.
    std::optional<JsonValue> object(std::string_view key) const override;
    // A stored boolean, or a number exactly 0 or 1; none for anything else (texts included).
    std::optional<bool> boolean(std::string_view key) const override;
    std::optional<std::string> string(std::string_view key) const override;
    // A stored whole number.
    std::optional<std::int64_t> integer(std::string_view key) const;

    // Store, replacing any value under key. Throws JsonError for a number that is not
    // finite, and the write's errors (AtomicWriteError, filesystem_error) with the domain
    // left as it was.
    void set(std::string_view key, JsonValue value) override;
    void remove(std::string_view key) override;

    // The argument overlay: a value posed under key is what every read answers, before the
    // domain's own, and is never written; set and remove still change the saved value
    // beneath it. Observers are told.
    void pose(std::string_view key, JsonValue value);

    // Calls observer after every change of the domain (the change names no key) until
    // the registration is released. Releasing waits for a call under way on another thread.
    [[nodiscard]] Registration observe(std::function<void()> observer);

    // Takes in what another process wrote, now, notifying observers when it changed
    // anything; the watcher does the same on its own.
    void reload();

    // Returns once every change made so far is on disk. Each change is written and synced
    // before set returns; this waits for one another thread is writing now.
    void synchronize() override;

    // The domain's file; none for a volatile domain.
    const std::optional<std::filesystem::path>& file() const { return file_; }

    class Registration {
    public:
        Registration() = default;
        Registration(Registration&& other) noexcept = default;
        Registration& operator=(Registration&& other) noexcept;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration();
        void release();

    private:
        friend class UserDefaults;
        struct Entry;
        explicit Registration(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
        std::shared_ptr<Entry> entry_;
    };

private:
    struct Watcher;
    using Values = std::map<std::string, JsonValue, std::less<>>;

    explicit UserDefaults(std::optional<std::filesystem::path> file);
    // Replaces the values with the file's; whether that changed anything. Caller holds lock_.
    bool takeInFile();
    void change(std::string_view key, std::optional<JsonValue> value);
    void notify();

    const std::optional<std::filesystem::path> file_;
    mutable std::mutex lock_;
    Values values_;
    Values posed_;  // the argument overlay, under lock_
    std::string stored_;  // the serialised values, to tell real changes from echoes

    std::mutex observersLock_;
    std::vector<std::weak_ptr<Registration::Entry>> observers_;
    std::unique_ptr<Watcher> watcher_;
};

}  // namespace platform
