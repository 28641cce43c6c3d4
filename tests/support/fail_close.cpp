// Preloaded into the binary by tests: close(2) of the file whose name ends in
// $FLOWDEAL_FAIL_CLOSE closes it, then reports an I/O error, as a quota or a
// late write-back failure would.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int close(int fd) {
    using close_function = int (*)(int);
    static const auto real_close = reinterpret_cast<close_function>(dlsym(RTLD_NEXT, "close"));
    const char *target = std::getenv("FLOWDEAL_FAIL_CLOSE");
    bool fail = false;
    if (target != nullptr && fd >= 0) {
        char link[64];
        char path[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(link, path, sizeof path - 1);
        if (n > 0) {
            path[n] = '\0';
            const char *base = std::strrchr(path, '/');
            fail = base != nullptr && std::strcmp(base + 1, target) == 0;
        }
    }
    const int result = real_close(fd);
    if (fail) {
        errno = EIO;
        return -1;
    }
    return result;
}
