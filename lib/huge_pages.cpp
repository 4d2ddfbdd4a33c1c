#include "lib/huge_pages.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace tarvok {

namespace {

constexpr std::uintptr_t huge_page = 2u << 20;

}  // namespace

void advise_huge_pages(void* data, std::size_t size) {
    auto begin = (reinterpret_cast<std::uintptr_t>(data) + huge_page - 1) & ~(huge_page - 1);
    auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(huge_page - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void prepare_heap_for(std::size_t bytes) {
    if (bytes < 4 * huge_page) return;
    // From now on the allocator keeps this much spare room at the top of its heap whenever it
    // grows it (with room for the alignment at both ends), and serves requests of up to 32 MiB
    // from the heap rather than from mappings of their own. Both stay for the rest of the run:
    // later growth comes in big steps too, of address space that costs nothing untouched.
    bytes = std::min<std::size_t>(bytes + 2 * huge_page, 1u << 30);
    mallopt(M_TOP_PAD, static_cast<int>(bytes));
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    // One request larger than the room left at the top makes the heap grow now, by the pad;
    // volatile, or the compiler drops an allocation that is freed unused. Freeing it keeps the
    // pad. Under another allocator (a sanitizer's) the heap doesn't move and nothing is advised.
    char* before = static_cast<char*>(sbrk(0));
    void* volatile probe = std::malloc(mallinfo2().keepcost + 65536);
    char* after = static_cast<char*>(sbrk(0));
    if (after > before) advise_huge_pages(before, static_cast<std::size_t>(after - before));
    std::free(probe);
}

}  // namespace tarvok
