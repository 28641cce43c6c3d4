// Preloaded into the binary by tests: anonymous mappings run out at a chosen
// point, as the pair table's memory would under a memory limit.
//   $FLOWDEAL_MAP_CALLS: that many anonymous mappings succeed; every later one fails.
//   $FLOWDEAL_MAP_BYTES: an anonymous mapping fails when the bytes of those
//   held (mapped, less what munmap gave back) would pass this.
// Only the program's own calls come here: the C library maps through its
// internal entry points.
#undef _FILE_OFFSET_BITS  // this file defines both names itself
#include <dlfcn.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

uint64_t calls = 0;
int64_t held = 0;
// Mappings made before this library is set up are a sanitizer runtime's
// start-up (it maps through the same entry point), not the program's.
bool counting = false;

__attribute__((constructor)) void start_counting() {
    counting = true;
}

bool refuse(size_t length, int flags) {
    if (!counting || (flags & MAP_ANONYMOUS) == 0) {
        return false;
    }
    const char *calls_limit = std::getenv("FLOWDEAL_MAP_CALLS");
    const char *bytes_limit = std::getenv("FLOWDEAL_MAP_BYTES");
    if (calls_limit != nullptr && calls >= std::strtoull(calls_limit, nullptr, 10)) {
        return true;
    }
    if (bytes_limit != nullptr && held + static_cast<int64_t>(length) > std::strtoll(bytes_limit, nullptr, 10)) {
        return true;
    }
    ++calls;
    held += static_cast<int64_t>(length);
    return false;
}

}  // namespace

extern "C" void *mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset) {
    using mmap_function = void *(*)(void *, size_t, int, int, int, off_t);
    static const auto real_mmap = reinterpret_cast<mmap_function>(dlsym(RTLD_NEXT, "mmap"));
    if (refuse(length, flags)) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    return real_mmap(address, length, protection, flags, fd, offset);
}

extern "C" void *mmap64(void *address, size_t length, int protection, int flags, int fd, off64_t offset) {
    using mmap_function = void *(*)(void *, size_t, int, int, int, off64_t);
    static const auto real_mmap = reinterpret_cast<mmap_function>(dlsym(RTLD_NEXT, "mmap64"));
    if (refuse(length, flags)) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    return real_mmap(address, length, protection, flags, fd, offset);
}

extern "C" int munmap(void *address, size_t length) {
    using munmap_function = int (*)(void *, size_t);
    static const auto real_munmap = reinterpret_cast<munmap_function>(dlsym(RTLD_NEXT, "munmap"));
    const int result = real_munmap(address, length);
    if (result == 0) {
        held = held > static_cast<int64_t>(length) ? held - static_cast<int64_t>(length) : 0;
    }
    return result;
}
