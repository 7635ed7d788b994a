/*
 * Keeps a domain's values in memory and, when it has a file, in a JSON file that other processes
 * may change too. A change locks the file, reads it afresh, alters one key and writes the whole
 * back, so that what others wrote survives. One inotify thread for the process has each domain
 * reload when its file is written. Changes and reloads compare serialised texts and notify
 * observers only of a difference, after the value lock is released. Posed values cover stored ones
 * for readers and are not written to the file.
 */
#include "platform/defaults/user-defaults.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "platform/files/file-lock.hpp"
#include "platform/files/files.hpp"

namespace platform {
namespace fs = std::filesystem;

// Owned by the registration and held weakly by the observer list. Since the lock is held during a
// call, release() from another thread waits for that call, and none follows it.
struct UserDefaults::Registration::Entry {
    std::recursive_mutex lock;  // held while the observer runs; recursive so it may release itself
    std::function<void()> observer;
    bool alive = true;
};

UserDefaults::Registration& UserDefaults::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        // Replacing the pointer alone would not be enough: a notify() that has already collected
        // the old entry would still find it alive and call its observer.
        release();
        entry_ = std::move(other.entry_);
    }
    return *this;
}

UserDefaults::Registration::~Registration() { release(); }

void UserDefaults::Registration::release() {
    if (!entry_) return;
    {
        std::lock_guard guard(entry_->lock);
        entry_->alive = false;
    }
    entry_.reset();
}

namespace {

// One inotify instance and one thread follow the folders of all of a process's domains (its
// settings and the updater's share a folder): a domain costs the start no thread of its own.
class DomainFolders {
public:
    // Kept for the process's life: its thread waits on the folders until the process ends.
    static DomainFolders& shared() {
        // On the heap, since a plain static would be destroyed at exit while the detached thread
        // still uses it.
        static auto* folders = new DomainFolders();
        return *folders;
    }

    // Follows the writes of file into its folder, for owner; 0 when the folder cannot be
    // watched (the domain still works, hearing only its own changes).
    std::uint64_t add(UserDefaults& owner, const fs::path& file) {
        std::lock_guard guard(lock_);
        // The first domain followed creates the instance and the thread. If inotify refuses,
        // notify_ stays negative and the next domain tries again.
        if (notify_ < 0) {
            notify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (notify_ < 0) return 0;
            std::thread thread([this] { run(); });
            threadID_ = thread.get_id();
            thread.detach();
        }
        // The folder is watched, not the file, because a watch on a file is lost to it once
        // another file is renamed into its place. Asked again for the same folder, inotify returns
        // the same descriptor, so domains there share one watch.
        const int folder =
            inotify_add_watch(notify_, file.parent_path().c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE);
        if (folder < 0) return 0;
        // Ids start at 1, which leaves 0 to mean no follower, in the return value as in
        // reloading_.
        const std::uint64_t id = next_++;
        followers_.emplace(id, Follower{folder, file.filename().string(), &owner});
        return id;
    }

    // Stops following; waits for a reload of the owner under way on the thread, unless it
    // is that thread asking.
    void remove(std::uint64_t id) {
        std::unique_lock guard(lock_);
        const auto found = followers_.find(id);
        if (found == followers_.end()) return;
        const int folder = found->second.folder;
        followers_.erase(found);
        // Other domains in the folder hear through the same watch, so it goes only with the last
        // of them.
        if (std::none_of(followers_.begin(), followers_.end(), [folder](const auto& other) { return other.second.folder == folder; }))
            inotify_rm_watch(notify_, folder);
        // The follower is erased by now, so no new reload of it can begin and only one under way
        // is waited for. An observer releasing its domain on the thread itself would wait for its
        // own return.
        if (std::this_thread::get_id() != threadID_) reloaded_.wait(guard, [&] { return reloading_ != id; });
    }

private:
    struct Follower {
        int folder;  // the watch, shared by the domains in one folder
        std::string name;
        UserDefaults* owner;
    };

    void run() {
        // Aligned because events are read in place. There is ample room for the largest one: a
        // 16-byte header and a name of 255 bytes with its terminator, 272 in all.
        alignas(inotify_event) char buffer[4096];
        while (true) {
            pollfd watched{notify_, POLLIN, 0};
            if (::poll(&watched, 1, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // A set, so that several events for one file in a batch cause one reload.
            std::set<std::pair<int, std::string>> written;
            bool overflowed = false;
            while (true) {
                const ssize_t length = ::read(notify_, buffer, sizeof buffer);
                // The descriptor does not block: with no events left the read fails, and poll()
                // waits again.
                if (length <= 0) break;
                for (ssize_t at = 0; at < length;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                    if (event->len > 0) written.emplace(event->wd, event->name);
                    // The kernel has dropped events, so which files changed is unknown and every
                    // follower reloads.
                    if (event->mask & IN_Q_OVERFLOW) overflowed = true;
                    // len counts the name with its padding: a header of 16 bytes and a len of 16
                    // put the next event 32 bytes on.
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
            }
            std::unique_lock guard(lock_);
            std::vector<std::uint64_t> due;
            for (const auto& [id, follower] : followers_)
                if (overflowed || written.count({follower.folder, follower.name})) due.push_back(id);
            // One at a time and without the lock, so that an observer may open or release a domain.
            for (const std::uint64_t id : due) {
                // Looked up again, since an earlier observer in this round, or another thread, may
                // have removed the follower while the lock was free.
                const auto found = followers_.find(id);
                if (found == followers_.end()) continue;
                UserDefaults* owner = found->second.owner;
                // Set before the lock is let go: remove() on another thread sees it and keeps the
                // owner alive until the reload is over.
                reloading_ = id;
                guard.unlock();
                owner->reload();
                guard.lock();
                reloading_ = 0;
                reloaded_.notify_all();
            }
        }
    }

    std::mutex lock_;
    std::condition_variable reloaded_;
    int notify_ = -1;
    std::thread::id threadID_;
    std::map<std::uint64_t, Follower> followers_;
    std::uint64_t next_ = 1;
    std::uint64_t reloading_ = 0;  // the follower whose owner is reloading now
};

}  // namespace

// The domain's place among the followed folders.
struct UserDefaults::Watcher {
    Watcher(UserDefaults& owner, const fs::path& file) : id(DomainFolders::shared().add(owner, file)) {}
    ~Watcher() {
        if (id != 0) DomainFolders::shared().remove(id);
    }
    std::uint64_t id;
};

namespace {

// Sorted keys make equal values give equal texts, which is what lets a comparison with stored_
// decide whether anything changed.
std::string serialised(const std::map<std::string, JsonValue, std::less<>>& values) {
    JsonValue::Object members;
    members.reserve(values.size());
    for (const auto& [key, value] : values) members.emplace_back(key, value);
    return JsonValue::object(std::move(members)).dumpPrettySorted();
}

// Where the domain's file is; the name must be a plain file name.
fs::path domainFile(std::string_view domain, const FolderEnvironment& environment) {
    // A slash or a dot name would lead to another folder, and a NUL byte would cut the path short
    // in system calls.
    if (domain.empty() || domain == "." || domain == ".." || domain.find('/') != std::string_view::npos ||
        domain.find('\0') != std::string_view::npos) {
        throw std::invalid_argument("a defaults domain is a plain file name");
    }
    return configFolder(environment) / "quillbay" / (std::string(domain) + ".json");
}

// A file of its own, because a lock on the domain's file would go with it when it is renamed or
// replaced. For a.json it is .a.json.lock.
fs::path lockFileOf(const fs::path& file) { return file.parent_path() / ("." + file.filename().string() + ".lock"); }

}  // namespace

std::shared_ptr<UserDefaults> UserDefaults::standard() {
    static const std::shared_ptr<UserDefaults> shared = persistent("quillbay");
    return shared;
}

std::shared_ptr<UserDefaults> UserDefaults::persistent(std::string_view domain, const FolderEnvironment& environment) {
    return atFile(domainFile(domain, environment));
}

std::map<std::string, JsonValue, std::less<>> UserDefaults::storedValues(std::string_view domain,
                                                                          const FolderEnvironment& environment) {
    // Reads the file once without setting up a domain, so nothing is watched; a missing or damaged
    // file gives an empty map.
    Values read;
    if (auto text = readWholeFile(domainFile(domain, environment))) {
        try {
            const JsonValue json = JsonValue::parse(*text);
            for (const auto& [key, value] : json.asObject()) read.insert_or_assign(key, value);
        } catch (const JsonError&) {
            read.clear();
        }
    }
    return read;
}

std::shared_ptr<UserDefaults> UserDefaults::atFile(fs::path file) {
    return std::shared_ptr<UserDefaults>(new UserDefaults(std::move(file)));
}

std::shared_ptr<UserDefaults> UserDefaults::volatileDomain() {
    return std::shared_ptr<UserDefaults>(new UserDefaults(std::nullopt));
}

UserDefaults::UserDefaults(std::optional<fs::path> file) : file_(std::move(file)) {
    // The text of an empty domain, so that a file that is missing or holds no values counts as no
    // change.
    stored_ = serialised(values_);
    if (!file_) return;
    std::error_code ignored;
    // A failure is passed over here, as there is then nothing to read; change() tries again and
    // throws.
    fs::create_directories(file_->parent_path(), ignored);
    {
        std::lock_guard guard(lock_);
        takeInFile();
    }
    // Comes last, since the follower thread may call reload() as soon as the domain is added.
    watcher_ = std::make_unique<Watcher>(*this, *file_);
}

// Stops the following while the members a reload uses still exist, and waits for a reload running
// on the follower thread.
UserDefaults::~UserDefaults() { watcher_.reset(); }

// Caller holds lock_. Replaces the values in memory with the file's and returns whether they
// differ.
bool UserDefaults::takeInFile() {
    Values read;
    if (auto text = readWholeFile(*file_)) {
        try {
            JsonValue json = JsonValue::parse(*text);
            for (auto& [key, value] : json.asObject()) read.insert_or_assign(key, value);
        } catch (const JsonError&) {
            // A damaged file reads as empty; it is set aside before anything is written over it.
            read.clear();
        }
    }
    // Serialised anew, so that spacing or key order in the file does not count as a change. The
    // event raised by the domain's own write normally ends here too, its text being in stored_
    // already.
    std::string text = serialised(read);
    if (text == stored_) return false;
    values_ = std::move(read);
    stored_ = std::move(text);
    return true;
}

std::optional<JsonValue> UserDefaults::object(std::string_view key) const {
    std::lock_guard guard(lock_);
    // A posed value wins even where nothing is stored, and neither set() nor remove() of the key
    // lifts it.
    if (auto posed = posed_.find(key); posed != posed_.end()) return posed->second;
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

std::optional<bool> UserDefaults::boolean(std::string_view key) const {
    auto value = object(key);
    if (!value) return std::nullopt;
    // The numbers 0 and 1, whole or floating, count as false and true; 2 or the text "true" gives
    // none.
    switch (value->kind()) {
        case JsonValue::Kind::boolean: return value->asBool();
        case JsonValue::Kind::integer: {
            const std::int64_t n = value->asInt64();
            if (n == 0 || n == 1) return n == 1;
            return std::nullopt;
        }
        case JsonValue::Kind::number: {
            const double x = value->asDouble();
            if (x == 0 || x == 1) return x == 1;
            return std::nullopt;
        }
        default: return std::nullopt;
    }
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
    auto value = object(key);
    if (!value || value->kind() != JsonValue::Kind::string) return std::nullopt;
    return value->asString();
}

std::optional<std::int64_t> UserDefaults::integer(std::string_view key) const {
    auto value = object(key);
    if (!value) return std::nullopt;
    if (value->kind() == JsonValue::Kind::integer) return value->asInt64();
    if (value->kind() == JsonValue::Kind::number) {
        const double x = value->asDouble();
        // The bounds keep the cast inside the 64-bit range, which ends near 9.22e18; beyond it the
        // result would be undefined. So 3.0 gives 3, while 3.5 and 1e19 give none.
        if (std::isfinite(x) && x == std::floor(x) && x >= -9.2e18 && x <= 9.2e18) return static_cast<std::int64_t>(x);
    }
    return std::nullopt;
}

void UserDefaults::set(std::string_view key, JsonValue value) { change(key, std::move(value)); }

void UserDefaults::remove(std::string_view key) { change(key, std::nullopt); }

void UserDefaults::pose(std::string_view key, JsonValue value) {
    {
        std::lock_guard guard(lock_);
        posed_.insert_or_assign(std::string(key), std::move(value));
    }
    // Unlike change(), notifies even when the value is the same as before.
    notify();
}

void UserDefaults::change(std::string_view key, std::optional<JsonValue> value) {
    bool changed = false;
    {
        std::lock_guard guard(lock_);
        std::optional<FileLock> fileLock;
        if (file_) {
            fs::create_directories(file_->parent_path());
            // Held to the end of the block, so that another process taking the same lock cannot
            // write between the read and the write here.
            fileLock.emplace(FileLock::acquire(lockFileOf(*file_)));
            // If another process has stored b since the last read, setting a now writes both.
            // Observers then hear of b even when a itself changes nothing.
            changed = takeInFile();
        }
        Values next = values_;
        if (value) {
            next.insert_or_assign(std::string(key), std::move(*value));
        } else if (auto it = next.find(key); it != next.end()) {
            next.erase(it);
        }
        std::string text = serialised(next);  // throws for a non-finite number, before anything changed
        // Setting a value already stored, or removing a key that is absent, leaves the file
        // untouched.
        if (text != stored_) {
            if (file_) {
                // takeInFile() gives an empty map for a damaged file as for a missing one, so the
                // raw text is parsed again to tell them apart.
                if (auto old = readWholeFile(*file_)) {
                    try {
                        JsonValue::parse(*old).asObject();
                    } catch (const JsonError&) {
                        // Never written over: kept beside the domain for the user to look at.
                        std::error_code ignored;
                        fs::rename(*file_, file_->string() + ".corrupt", ignored);
                    }
                }
                // Written before memory is updated: if this throws, values_ and stored_ do not
                // claim a change the file lacks.
                writeFileAtomically(*file_, text + "\n");
            }
            values_ = std::move(next);
            stored_ = std::move(text);
            changed = true;
        }
    }
    if (changed) notify();
}

void UserDefaults::synchronize() {
    // change() writes the file before it lets go of the lock, so getting the lock means that no
    // earlier change is still being written.
    const std::lock_guard held(lock_);
}

void UserDefaults::reload() {
    if (!file_) return;
    bool changed;
    {
        std::lock_guard guard(lock_);
        changed = takeInFile();
    }
    // The lock is free by now, so observers may read or change the domain; after an outside write
    // they run on the follower thread.
    if (changed) notify();
}

UserDefaults::Registration UserDefaults::observe(std::function<void()> observer) {
    auto entry = std::make_shared<Registration::Entry>();
    entry->observer = std::move(observer);
    std::lock_guard guard(observersLock_);
    // Sweeps out released entries, since release() does not touch the list.
    std::erase_if(observers_, [](const auto& weak) { return weak.expired(); });
    observers_.push_back(entry);
    return Registration(std::move(entry));
}

void UserDefaults::notify() {
    // Strong copies let the observers run without observersLock_, so that one may call observe()
    // itself.
    std::vector<std::shared_ptr<Registration::Entry>> entries;
    {
        std::lock_guard guard(observersLock_);
        for (const auto& weak : observers_) {
            if (auto entry = weak.lock()) entries.push_back(std::move(entry));
        }
    }
    for (const auto& entry : entries) {
        std::lock_guard guard(entry->lock);
        // Checked under the entry's lock, as the entry may have been released since it was
        // collected.
        if (entry->alive) entry->observer();
    }
}

}  // namespace platform
