// The script tests' driver runs one-line cases by the thousand, and under the sanitizers a start
// (loading, the sanitizers' set-up, the name table) costs more than most cases. A fork of one
// started process still gives every case a process of its own: its own state, environment,
// exit status and crash, and its own leak check at exit.
//
// TANVO_TEST_CASE_SERVER=<fd> names the driver's socket. A request is NUL-terminated words:
// working directory, stdout path, stderr path, the arguments, then an empty word. The reply is
// the case's wait status as a decimal line.
#include "case_server.h"

#include "runtime/dispatch.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tanvo {

namespace {

class RequestReader {
public:
    explicit RequestReader(int fd)
        : fd_(fd)
    {
    }

    // False at the end of the requests.
    bool next_word(std::string& word)
    {
        word.clear();
        for (;;) {
            if (start_ == buffer_.size()) {
                buffer_.resize(4096);
                ssize_t count = ::read(fd_, buffer_.data(), buffer_.size());
                if (count < 0 && errno == EINTR)
                    continue;
                buffer_.resize(count > 0 ? size_t(count) : 0);
                start_ = 0;
                if (count <= 0)
                    return false;
            }
            size_t end = buffer_.find('\0', start_);
            word.append(buffer_, start_, (end == std::string::npos ? buffer_.size() : end) - start_);
            start_ = end == std::string::npos ? buffer_.size() : end + 1;
            if (end != std::string::npos)
                return true;
        }
    }

private:
    int fd_;
    std::string buffer_;
    size_t start_ = 0;
};

bool single_threaded()
{
    std::error_code error;
    auto tasks = std::filesystem::directory_iterator("/proc/self/task", error);
    return !error && std::distance(tasks, {}) == 1;
}

void redirect(int target, std::string const& path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::dup2(fd, target) < 0)
        _exit(126);
    ::close(fd);
}

}

std::optional<std::vector<std::string>> serve_test_cases()
{
    char const* setting = std::getenv("TANVO_TEST_CASE_SERVER");
    if (!setting)
        return std::nullopt;
    int fd = -1;
    if (std::sscanf(setting, "%d", &fd) != 1)
        return std::nullopt;
    // The cases see the environment the driver gave them, nothing of this mode.
    ::unsetenv("TANVO_TEST_CASE_SERVER");
    // Built once here, so that no case pays for it.
    global_entries();
    if (!single_threaded()) {
        std::fputs("tanvo: the case server must fork from a single thread\n", stderr);
        std::exit(1);
    }
    RequestReader requests(fd);
    for (;;) {
        std::vector<std::string> words;
        std::string word;
        while (requests.next_word(word) && !word.empty())
            words.push_back(word);
        if (words.size() < 4)
            return std::vector<std::string> {};
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fd);
            redirect(1, words[1]);
            redirect(2, words[2]);
            if (::chdir(words[0].c_str()) != 0)
                _exit(126);
            words.erase(words.begin(), words.begin() + 3);
            return words;
        }
        int status = 0;
        if (pid < 0)
            status = 127 << 8;
        else
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
        std::string reply = std::to_string(status) + "\n";
        if (::write(fd, reply.data(), reply.size()) != ssize_t(reply.size()))
            return std::vector<std::string> {};
    }
}

}
