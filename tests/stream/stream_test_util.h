#pragma once
// Helpers shared by the stream tests: unique object names, a spawned peer
// with a pipe from its standard output, bounded waits and a /dev/shm check.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace stream_test {

// "vcst-<pid>-<n>": unique per test, and the token a leftover check looks for.
inline std::string UniqueName(const char* what) {
    static int counter = 0;
    return "vcst-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" + what;
}

// Entries of /dev/shm whose name holds token.
inline std::vector<std::string> ShmLeftovers(const std::string& token) {
    std::vector<std::string> found;
    if (DIR* d = ::opendir("/dev/shm")) {
        while (dirent* e = ::readdir(d)) {
            if (std::strstr(e->d_name, token.c_str()) != nullptr)
                found.emplace_back(e->d_name);
        }
        ::closedir(d);
    }
    return found;
}

class Peer {
public:
    Peer(const std::string& path, const std::vector<std::string>& args) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        std::vector<std::string> all{path};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            ::execv(path.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        out_ = fds[0];
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            ::close(out_);
    }

    bool Started() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }

    // Next line of the peer's output within timeout_ms; empty on time-out
    // or end of output.
    std::string ReadLine(int timeout_ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return {};
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char chunk[256];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0)
                return {};
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Exit code within timeout_ms; -1 when it had to be killed, -2 when it
    // died of a signal.
    int Wait(int timeout_ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                Kill();
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    }

    void Kill() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            reaped_ = true;
        }
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool reaped_ = false;
    std::string buffer_;
};

// Polls cond every millisecond for up to timeout_ms.
template <typename Cond>
bool WaitFor(Cond cond, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Message layout used across processes: seq, length of the whole message,
// a checksum of the body, then the body.
struct MessageHead {
    std::uint32_t seq;
    std::uint32_t length;
    std::uint64_t checksum;
};

inline std::uint64_t Checksum(const unsigned char* p, std::size_t n) {
    std::uint64_t h = 1469598103934665603ull;
    for (std::size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// Fills a message of length bytes (at least sizeof(MessageHead)).
inline void FillMessage(unsigned char* p, std::uint32_t seq, std::uint32_t length) {
    MessageHead head{seq, length, 0};
    std::uint32_t x = seq * 2654435761u + 1;
    for (std::uint32_t i = sizeof head; i < length; ++i) {
        x = x * 1103515245u + 12345u;
        p[i] = static_cast<unsigned char>(x >> 16);
    }
    head.checksum = Checksum(p + sizeof head, length - sizeof head);
    std::memcpy(p, &head, sizeof head);
}

// True when the message is whole: the expected seq, a length that fits the
// block, and the checksum.
inline bool CheckMessage(const unsigned char* p, std::uint32_t block_size, std::uint32_t seq) {
    MessageHead head;
    std::memcpy(&head, p, sizeof head);
    if (head.seq != seq || head.length < sizeof head || head.length > block_size)
        return false;
    return head.checksum == Checksum(p + sizeof head, head.length - sizeof head);
}

// Message sizes both sides derive from the same seed.
inline std::uint32_t MessageLength(std::uint32_t seq, std::uint32_t seed) {
    std::uint32_t x = (seq + 1) * 747796405u + seed * 2891336453u;
    x ^= x >> 13;
    x *= 0x5bd1e995u;
    x ^= x >> 15;
    return static_cast<std::uint32_t>(sizeof(MessageHead)) + x % 20000;
}

// Commits the checked messages first to end - 1 of seed, each reserved in
// waits of 200 ms; false once deadline_ms have passed.
template <typename Stream>
bool ProduceMessages(Stream& s, std::uint32_t first, std::uint32_t end, std::uint32_t seed, int deadline_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
    for (std::uint32_t seq = first; seq < end;) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        const std::uint32_t length = MessageLength(seq, seed);
        unsigned char* p = s.Reserve(200, static_cast<std::int32_t>(length));
        if (p == nullptr)
            continue;
        FillMessage(p, seq, length);
        s.Commit(0);
        ++seq;
    }
    return true;
}

} // namespace stream_test
