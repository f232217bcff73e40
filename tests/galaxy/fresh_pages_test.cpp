/*
 * Checks how byte ranges are turned into page-aligned pieces, and that mapping those pieces
 * preserves their contents. The first test feeds made-up addresses through page_table_pieces and
 * compares the resulting bounds as integers. The second passes a real vector's pieces to map_pages
 * and reads every element back.
 */
#include "galaxy/fresh_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tirvanox::detail {
namespace {

constexpr std::uintptr_t kPage = 4096;
constexpr std::uintptr_t kPiece = std::uintptr_t{512} << 10;

ByteRange range(std::uintptr_t begin, std::uintptr_t bytes) {
  // No object stands behind this address, so it serves for arithmetic only and must not be read
  // through.
  return {reinterpret_cast<const void*>(begin), bytes};
}

struct Piece {
  std::uintptr_t begin, end;
  bool operator==(const Piece&) const = default;
};

std::vector<Piece> pieces_of(std::vector<ByteRange> ranges) {
  std::vector<Piece> pieces;
  for (const ByteRange& piece : page_table_pieces(std::move(ranges))) {
    const auto begin = reinterpret_cast<std::uintptr_t>(piece.data);
    pieces.push_back({begin, begin + piece.bytes});
  }
  return pieces;
}

// Whole pages, ranges sharing pages merged, cut at every aligned 512 KiB,
// empty ranges left out.
TEST(FreshPages, PiecesCoverWholePagesWithinOnePageTableEach) {
  // 128 MiB, a multiple of both kPage and kPiece, so the offsets below count from a boundary of
  // each.
  const std::uintptr_t base = 256 * kPiece;
  struct Case {
    const char* name;
    std::vector<ByteRange> ranges;
    std::vector<Piece> expected;
  };
  // In the out-of-order case the ranges end at 4 pages + 8 and 3 pages + 8 bytes; both touch page
  // 3, giving one piece of five pages.
  const std::vector<Case> cases = {
      {"inside one page", {range(base + 100, 8)}, {{base, base + kPage}}},
      {"rounded out to pages", {range(base + kPage - 8, 16)}, {{base, base + 2 * kPage}}},
      {"sharing a page merged, out of order",
       {range(base + 3 * kPage + 8, kPage), range(base + 8, 3 * kPage)},
       {{base, base + 5 * kPage}}},
      {"apart stay apart", {range(base, kPage), range(base + 4 * kPage, kPage)},
       {{base, base + kPage}, {base + 4 * kPage, base + 5 * kPage}}},
      {"cut at 512 KiB",
       {range(base + kPiece - kPage, 2 * kPiece + 2 * kPage)},
       {{base + kPiece - kPage, base + kPiece}, {base + kPiece, base + 2 * kPiece},
        {base + 2 * kPiece, base + 3 * kPiece}, {base + 3 * kPiece, base + 3 * kPiece + kPage}}},
      {"empty and null left out", {range(base, 0), ByteRange{nullptr, 64}}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(pieces_of(c.ranges), c.expected) << c.name;
}

// Mapping a piece ahead leaves what is there as it was.
TEST(FreshPages, MappingKeepsTheValues) {
  // 800000 bytes exceed one 512 KiB piece, so the loop below gets at least two.
  std::vector<double> values(100000);
  for (std::size_t i = 0; i < values.size(); i += 700) values[i] = static_cast<double>(i) + 0.5;
  for (const ByteRange& piece : page_table_pieces({{values.data(), values.size() * sizeof(double)}})) {
    map_pages(piece);
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    ASSERT_EQ(values[i], i % 700 == 0 ? static_cast<double>(i) + 0.5 : 0.0) << i;
  }
}

}  // namespace
}  // namespace tirvanox::detail
