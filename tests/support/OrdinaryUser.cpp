/*
 * Forks a child to run the given function and turns its exit status into the return value. Under
 * root, the parent first changes the owner of the folder, and the child gives up its groups, gid
 * and uid before the function starts. The parent polls until the child ends or the time limit
 * passes.
 */
#include "support/OrdinaryUser.h"

#include <grp.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace vexil::test {

namespace {

constexpr uid_t ORDINARY_ID = 65534;
// An exit status carries eight bits, so this code and the next share 0..255 with the results of
// fn.
constexpr int CANNOT_DROP = 254;
constexpr int THREW = 253;

bool handOver(const std::filesystem::path& root)
{
    if (::chown(root.c_str(), ORDINARY_ID, ORDINARY_ID) != 0)
        return false;
    std::error_code ec;
    // lchown changes a symbolic link itself, so the owner of its target stays as it is.
    for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (::lchown(it->path().c_str(), ORDINARY_ID, ORDINARY_ID) != 0)
            return false;
    return !ec;
}

} // namespace

int runAsOrdinaryUser(const std::function<int()>& fn, const std::filesystem::path& own, std::string& why,
                      int timeoutMs)
{
    const bool root = ::geteuid() == 0;
    if (root && !handOver(own)) {
        why = "cannot hand " + own.string() + " to uid 65534";
        return -1;
    }
    // Pending stdio text would be copied by fork and could then be printed twice.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        why = "fork failed";
        return -2;
    }
    if (pid == 0) {
        // Groups and gid go first, since after setuid the process may no longer change them.
        if (root && (::setgroups(0, nullptr) != 0 || ::setgid(ORDINARY_ID) != 0 || ::setuid(ORDINARY_ID) != 0 ||
                     ::geteuid() == 0))
            ::_exit(CANNOT_DROP);
        int rc = THREW;
        try {
            rc = fn();
        } catch (...) {
        }
        ::_exit(rc & 0xff);
    }
    int status = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    pid_t done = 0;
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // waitpid still gave 0, so the child is running; the blocking waitpid after the kill reaps it.
    if (done == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        why = "the child ran past its time limit";
        return -2;
    }
    if (done < 0 || !WIFEXITED(status)) {
        why = "the child died";
        return -2;
    }
    const int rc = WEXITSTATUS(status);
    if (rc == CANNOT_DROP) {
        why = "cannot drop root to uid 65534 here";
        return -1;
    }
    if (rc == THREW) {
        why = "the child threw";
        return -2;
    }
    return rc;
}

} // namespace vexil::test
