// Preloaded into the binary by tests: every malloc of exactly
// $FLOWDEAL_FAIL_MALLOC bytes fails, as one of that size would at a memory
// limit, while the program's smaller needs are still met.
#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>

extern "C" void *malloc(size_t size) {
    using malloc_function = void *(*)(size_t);
    static malloc_function real_malloc = nullptr;
    if (real_malloc == nullptr) {
        real_malloc = reinterpret_cast<malloc_function>(dlsym(RTLD_NEXT, "malloc"));
    }
    const char *refused = std::getenv("FLOWDEAL_FAIL_MALLOC");
    if (refused != nullptr && std::strtoull(refused, nullptr, 10) == size) {
        errno = ENOMEM;
        return nullptr;
    }
    return real_malloc(size);
}
