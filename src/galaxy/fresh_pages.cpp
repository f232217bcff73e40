#include "galaxy/fresh_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace tirvanox::detail {

namespace {

// What one page table maps on x86-64 (512 entries of 4 KiB pages), and the
// most a piece maps: a quarter of it, so that up to four threads share a page
// table's lock (a few take it in turn at little cost, fifteen queue on it and
// wait many times as long as they map).
constexpr std::uintptr_t kPageTableReach = std::uintptr_t{2} << 20;
constexpr std::uintptr_t kPieceBytes = kPageTableReach / 4;

std::uintptr_t page_bytes() {
  static const std::uintptr_t bytes = [] {
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::uintptr_t>(size) : std::uintptr_t{4096};
  }();
  return bytes;
}

}  // namespace

std::vector<ByteRange> page_table_pieces(std::vector<ByteRange> ranges) {
  const std::uintptr_t page = page_bytes();
  struct Span {
    std::uintptr_t begin, end;
  };
  std::vector<Span> spans;
  for (const ByteRange& range : ranges) {
    if (range.data == nullptr || range.bytes == 0) continue;
    const auto begin = reinterpret_cast<std::uintptr_t>(range.data);
    spans.push_back({begin & ~(page - 1), (begin + range.bytes + page - 1) & ~(page - 1)});
  }
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::vector<Span> merged;
  for (const Span& span : spans) {
    if (!merged.empty() && span.begin <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, span.end);
    } else {
      merged.push_back(span);
    }
  }
  std::vector<ByteRange> pieces;
  for (const Span& span : merged) {
    for (std::uintptr_t begin = span.begin; begin < span.end;) {
      const std::uintptr_t end = std::min(span.end, (begin & ~(kPieceBytes - 1)) + kPieceBytes);
      pieces.push_back({reinterpret_cast<const void*>(begin), end - begin});
      begin = end;
    }
  }
  return pieces;
}

void map_pages(const ByteRange& piece) {
#ifdef MADV_POPULATE_WRITE
  // Fails on kernels before 5.14, harmlessly.
  madvise(const_cast<void*>(piece.data), piece.bytes, MADV_POPULATE_WRITE);
#else
  (void)piece;
#endif
}

}  // namespace tirvanox::detail
