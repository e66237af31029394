/*
 * Holds an exclusive flock on a file in the data folder, tied to the lifetime of an object.
 * try_take() creates the folder, opens the file and tries the lock once without waiting, then
 * reports taken, busy or failed. Just the taken result carries a descriptor; moving the object
 * hands it on, and the last holder closes it.
 */
#include "shell/instance_lock.hpp"

#include "shell/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace halvorix::shell {

InstanceLock::InstanceLock(Outcome outcome, int fd, std::string reason)
    : outcome_(outcome), fd_(fd), reason_(std::move(reason)) {}

// The source is left with -1, so its destructor cannot close the descriptor and drop the lock.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : outcome_(other.outcome_), fd_(std::exchange(other.fd_, -1)), reason_(std::move(other.reason_)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    // Without this test a self-move would close the descriptor it is about to keep.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        outcome_ = other.outcome_;
        fd_ = std::exchange(other.fd_, -1);
        reason_ = std::move(other.reason_);
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    // Closing the only descriptor of the open file releases its flock.
    if (fd_ >= 0) ::close(fd_);
}

InstanceLock InstanceLock::try_take(const std::filesystem::path& data_dir) {
    const std::filesystem::path file = data_dir / kInstanceLockName;
    if (auto made = create_private_directories(data_dir); !made)
        return {Outcome::failed, -1, "no se pudo crear la carpeta de datos " + data_dir.string() + ": " + made.error()};
    // O_NOFOLLOW: a link planted at the name is refused rather than followed.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        // errno is saved first because building the message may change it.
        const int e = errno;
        return {Outcome::failed, -1, "no se pudo abrir " + file.string() + ": " + std::strerror(e)};
    }
    int rc;
    // A signal can interrupt the call; that says nothing about the lock, so it is tried again.
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return {Outcome::taken, fd, {}};
    const int e = errno;
    ::close(fd);
    // EWOULDBLOCK means another open file holds the lock; other errors say the attempt itself
    // failed.
    if (e == EWOULDBLOCK) return {Outcome::busy, -1, {}};
    return {Outcome::failed, -1, "no se pudo bloquear " + file.string() + ": " + std::strerror(e)};
}

}  // namespace halvorix::shell
