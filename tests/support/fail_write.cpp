// Preloaded into the binary by tests: a full file system. Files in a
// directory named $FLOWDEAL_FULL_DIRECTORY share $FLOWDEAL_FULL_BYTES bytes
// of room; a write that passes it writes what still fits, and every later
// one fails with ENOSPC, as on a small tmpfs.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

long long used = 0;

bool on_the_full_disk(int fd) {
    const char *directory = std::getenv("FLOWDEAL_FULL_DIRECTORY");
    if (directory == nullptr || fd < 0) {
        return false;
    }
    char link[64];
    char path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) {
        return false;
    }
    path[n] = '\0';
    const std::string file = path;
    const size_t slash = file.rfind('/');
    const size_t parent = slash == std::string::npos || slash == 0 ? std::string::npos : file.rfind('/', slash - 1);
    return parent != std::string::npos && file.substr(parent + 1, slash - parent - 1) == directory;
}

}  // namespace

extern "C" ssize_t write(int fd, const void *buffer, size_t count) {
    using write_function = ssize_t (*)(int, const void *, size_t);
    static const auto real_write = reinterpret_cast<write_function>(dlsym(RTLD_NEXT, "write"));
    if (count == 0 || !on_the_full_disk(fd)) {
        return real_write(fd, buffer, count);
    }
    const char *budget = std::getenv("FLOWDEAL_FULL_BYTES");
    const long long room = (budget != nullptr ? std::strtoll(budget, nullptr, 10) : 0) - used;
    if (room <= 0) {
        errno = ENOSPC;
        return -1;
    }
    const ssize_t written =
        real_write(fd, buffer, count < static_cast<size_t>(room) ? count : static_cast<size_t>(room));
    if (written > 0) {
        used += written;
    }
    return written;
}
