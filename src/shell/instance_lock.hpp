#pragma once
// One running copy of the program per application-data folder.
//
// Each copy keeps its store files (settings.json, state.json) in memory and
// writes the whole object back on every save, so two copies on one folder
// undo each other's changes: a setting changed in one is reverted by the
// other's next save, and keys removed in one come back from the other's copy.
// At start-up, before any store file is read, the program takes an exclusive
// advisory lock (flock) on a file in the data folder and keeps it for the
// life of the process. The kernel drops it when the process ends, crash or
// kill included, so a lock is never left behind.

#include <filesystem>
#include <string>

namespace halvorix::shell {

// The lock file's name inside the data folder.
inline constexpr const char* kInstanceLockName = "instance.lock";

class InstanceLock {
public:
    enum class Outcome {
        taken,    // this process holds the lock
        busy,     // another open of the lock file holds it: a copy is running
        failed,   // the lock could not be tried (folder or file unusable): see reason()
    };

    // Creates `data_dir` (mode 0700) if it is missing, opens or creates its
    // lock file (mode 0600, closed on exec so that processes the program
    // starts never hold it) and tries the lock without waiting.
    static InstanceLock try_take(const std::filesystem::path& data_dir);

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();  // releases the lock if held

    Outcome outcome() const noexcept { return outcome_; }
    // Why the lock could not be tried (Outcome::failed), in Spanish.
    const std::string& reason() const noexcept { return reason_; }

private:
    InstanceLock(Outcome outcome, int fd, std::string reason);

    Outcome outcome_;
    int fd_;
    std::string reason_;
};

}  // namespace halvorix::shell
