// Memory for the pair table's big arrays: zeroed, huge-page aligned where that helps, returned whole.
//
// They are randomly probed, so they are backed by huge pages where the kernel
// allows, which saves a TLB miss on most lookups of a large table.
#include "classify/pair_table.h"

#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr size_t HUGE_PAGE_SIZE = size_t{2} << 20;

void *map_anonymous(size_t length) {
    void *base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return base == MAP_FAILED ? nullptr : base;
}

}  // namespace

// Mapped with room to align, then cut to the aligned part, so that what is
// kept is what the table uses and a memory limit is met no earlier than it
// must be. Where there is no room to align, or no use in it, the array is
// mapped as it is: huge pages only save time.
void *allocate_table_memory(size_t bytes, table_memory &memory) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t length = (bytes + page - 1) / page * page;
    void *base = length < HUGE_PAGE_SIZE ? nullptr : map_anonymous(length + HUGE_PAGE_SIZE);
    if (base == nullptr) {
        base = map_anonymous(length);
        memory = {base, base == nullptr ? 0 : length};
        return base;
    }
    const uintptr_t start = reinterpret_cast<uintptr_t>(base);
    const uintptr_t aligned = (start + HUGE_PAGE_SIZE - 1) & ~(HUGE_PAGE_SIZE - 1);
    const uintptr_t end = start + length + HUGE_PAGE_SIZE;
    if (aligned > start) {
        munmap(base, aligned - start);
    }
    munmap(reinterpret_cast<void *>(aligned + length), end - (aligned + length));
    madvise(reinterpret_cast<void *>(aligned), length, MADV_HUGEPAGE);  // only advice: fine if refused
    memory = {reinterpret_cast<void *>(aligned), length};
    return reinterpret_cast<void *>(aligned);
}

void free_table_memory(table_memory &memory) {
    if (memory.base != nullptr) {
        munmap(memory.base, memory.length);
    }
    memory = {nullptr, 0};
}
