// Memory mapped ahead of its first writes, a piece at a time on each thread:
// the integration's large tables are written by many threads at once, and
// their page faults would otherwise queue on a few page tables' locks.
//
// Only where the pages go into the page tables changes; the values do not.
#pragma once

#include <cstddef>
#include <vector>

namespace tirvanox::detail {

// Bytes [data, data + bytes) of one allocation.
struct ByteRange {
  const void* data = nullptr;
  std::size_t bytes = 0;
};

// The pages under the ranges (merged where they share pages), cut into
// aligned pieces of at most a quarter of a page table's reach (512 KiB): a
// piece's pages lie under one page table, whose lock the threads of at most
// three other pieces take.
std::vector<ByteRange> page_table_pieces(std::vector<ByteRange> ranges);

// Maps the piece's pages writable in one call instead of a fault a page
// (nothing where the kernel cannot: the first writes fault them in then).
void map_pages(const ByteRange& piece);

}  // namespace tirvanox::detail
