#pragma once
// Memory that is about to be filled in bulk, backed by transparent huge pages where the system
// allows them on request ("madvise" mode). Filling fresh memory costs a page fault for every
// 4 KiB page, which on virtual machines can cost more than the work that fills it; a 2 MiB page
// takes one fault for 512 of them. Everything here is advice: when the system has no huge
// pages, or the allocator is not the one expected, nothing changes but the speed.

#include <cstddef>

namespace tarvok {

// Asks for huge pages for the whole 2 MiB pages inside [data, data + size). For a big buffer
// that has just been allocated and not yet written.
void advise_huge_pages(void* data, std::size_t size);

// Grows the allocator's heap by about `bytes` of untouched memory advised as above, so that
// the many small allocations of a big decoding land on huge pages. Does nothing below a few
// MiB, where the faults cost little.
void prepare_heap_for(std::size_t bytes);

}  // namespace tarvok
