#pragma once

// A file system mounted inside a test's folder for the length of a test: a
// small tmpfs, or a bind mount of another folder. Mounting needs privileges
// (CAP_SYS_ADMIN); when the system refuses, `mounted()` is false and
// `failure()` says why, so that the test can skip with that message.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <sys/mount.h>

namespace korvana::sync::testing {

class ScopedMount {
public:
    static ScopedMount tmpfs(const std::filesystem::path& at)
    {
        std::filesystem::create_directories(at);
        const int result = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=4m,mode=0755");
        return ScopedMount(at, result, errno);
    }

    static ScopedMount bind(const std::filesystem::path& source, const std::filesystem::path& at)
    {
        std::filesystem::create_directories(at);
        const int result = ::mount(source.c_str(), at.c_str(), nullptr, MS_BIND, nullptr);
        return ScopedMount(at, result, errno);
    }

    ScopedMount(ScopedMount&& other) noexcept
        : at_(std::move(other.at_))
        , mounted_(other.mounted_)
        , failure_(std::move(other.failure_))
    {
        other.mounted_ = false;
    }
    ScopedMount(const ScopedMount&) = delete;
    ScopedMount& operator=(const ScopedMount&) = delete;
    ScopedMount& operator=(ScopedMount&&) = delete;
    ~ScopedMount() { unmount(); }

    bool mounted() const { return mounted_; }
    const std::string& failure() const { return failure_; }

    /// Detaches the mount (lazily, so that an open descriptor cannot keep it).
    void unmount()
    {
        if (mounted_) {
            ::umount2(at_.c_str(), MNT_DETACH);
            mounted_ = false;
        }
    }

private:
    ScopedMount(std::filesystem::path at, int result, int error)
        : at_(std::move(at))
        , mounted_(result == 0)
    {
        if (!mounted_) {
            failure_ = "cannot mount at " + at_.string() + ": " + std::strerror(error) +
                       " (mounting needs CAP_SYS_ADMIN)";
        }
    }

    std::filesystem::path at_;
    bool mounted_ = false;
    std::string failure_;
};

} // namespace korvana::sync::testing
