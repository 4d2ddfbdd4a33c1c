#include "lib/huge_pages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace tarvok {
namespace {

constexpr std::uintptr_t MiB = 1u << 20;

// Whether the mapping of this process that holds `address` is advised for huge pages (the
// "hg" flag the kernel lists for it).
bool advised_for_huge_pages(std::uintptr_t address) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        std::uintptr_t begin = 0, end = 0;
        char dash = 0;
        std::istringstream header(line);
        if (header >> std::hex >> begin >> dash >> end && dash == '-') {
            inside = begin <= address && address < end;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return (line + ' ').find(" hg ") != std::string::npos;
        }
    }
    return false;
}

bool system_has_huge_pages() {
    return access("/sys/kernel/mm/transparent_hugepage/enabled", F_OK) == 0;
}

TEST(AdviseHugePages, AdvisesOnlyTheWholeHugePagesInsideTheRange) {
    if (!system_has_huge_pages()) GTEST_SKIP() << "no transparent huge pages here";
    // 12 MiB mapped, the work within its first aligned 2 MiB boundary.
    void* map = mmap(nullptr, 12 * MiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    auto base = (reinterpret_cast<std::uintptr_t>(map) + 2 * MiB - 1) & ~(2 * MiB - 1);

    struct Case {
        std::uintptr_t from, size;
        std::uintptr_t first_advised, end_advised;  // offsets from base; equal when none
    };
    // Each case advises a range of its own, 4 MiB apart from the last, in a fresh part of
    // the mapping: [base + 1, base + 7) -> [2, 6); less than a whole page inside -> nothing.
    for (Case c : {Case{1 * MiB, 6 * MiB, 2 * MiB, 6 * MiB}, Case{7 * MiB, 2 * MiB, 0, 0}}) {
        advise_huge_pages(reinterpret_cast<void*>(base + c.from), c.size);
        for (std::uintptr_t offset = c.from; offset < c.from + c.size; offset += MiB) {
            bool expected = offset >= c.first_advised && offset < c.end_advised;
            EXPECT_EQ(advised_for_huge_pages(base + offset), expected)
                << "range from " << c.from / MiB << " MiB, at " << offset / MiB << " MiB";
        }
    }
    munmap(map, 12 * MiB);
}

TEST(PrepareHeapFor, PutsTheNextAllocationsOnAdvisedMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator has no heap to grow";
#endif
    if (!system_has_huge_pages()) GTEST_SKIP() << "no transparent huge pages here";
    prepare_heap_for(64 * MiB);
    // The first 2 MiB of the grown heap may lie before the first aligned huge page. Both are
    // too big for any free chunk that the tests' own allocations left behind.
    void* first = std::malloc(4 * MiB);
    void* second = std::malloc(1 * MiB);
    EXPECT_TRUE(advised_for_huge_pages(reinterpret_cast<std::uintptr_t>(first) + 3 * MiB));
    EXPECT_TRUE(advised_for_huge_pages(reinterpret_cast<std::uintptr_t>(second)));
    std::free(first);
    std::free(second);
}

}  // namespace
}  // namespace tarvok
