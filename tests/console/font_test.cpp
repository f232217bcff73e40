/*
 * Checks the built-in console font, then the PSF parser on fonts built in memory. The psf1 and
 * psf2 helpers join a header, the glyphs from bitmaps() and an optional Unicode table into the
 * bytes that Font::from_psf reads. The rows of each made glyph hold a number derived from its
 * index, so one row read back through glyph() shows which bitmap a character code reached. Input
 * that is malformed or does not suit the 8x16 cell must end in FontError.
 */
#include "console/font.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tirvanox {
namespace {

// Both row bounds are included, so 0 to 15 covers the whole 16-row cell.
int set_pixels(const GlyphRows& rows, int first_row, int last_row) {
  int count = 0;
  for (int r = first_row; r <= last_row; ++r) count += __builtin_popcount(rows[r]);
  return count;
}

TEST(ConsoleFont, BuiltInFontServesPrintableAscii) {
  const Font& font = console_font();
  EXPECT_TRUE(font.header().version == 1 || font.header().version == 2);
  EXPECT_EQ(font.header().width, 8);
  EXPECT_EQ(font.header().height, 16);
  EXPECT_GE(font.header().glyph_count, 256);

  EXPECT_TRUE(font.has_glyph(' '));
  EXPECT_EQ(set_pixels(font.glyph(' '), 0, 15), 0);
  EXPECT_GT(set_pixels(font.glyph('A'), 0, 15), 10);
  // The underscore has its ink in the lower half only, so rows read in reverse order would fail
  // here.
  EXPECT_GT(set_pixels(font.glyph('_'), 8, 15), 0);
  EXPECT_EQ(set_pixels(font.glyph('_'), 0, 7), 0);
  for (int code = 33; code < 127; ++code) {
    SCOPED_TRACE(std::string(1, static_cast<char>(code)));
    EXPECT_TRUE(font.has_glyph(static_cast<unsigned char>(code)));
    EXPECT_GT(set_pixels(font.glyph(static_cast<unsigned char>(code)), 0, 15), 0);
  }
  // Letters that differ in shape get different glyphs (the table was read, not
  // just indexed by code).
  EXPECT_NE(font.glyph('O'), font.glyph('0'));
  EXPECT_NE(font.glyph('l'), font.glyph('1'));
}

// Glyph i has the value seed + i in every row, so lookups can be traced.
std::vector<std::uint8_t> bitmaps(int count, int height, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes;
  // The cast wraps at 256: in a 512-glyph font with seed 0, glyph 256 holds 0 again, like glyph 0.
  for (int i = 0; i < count; ++i) bytes.insert(bytes.end(), static_cast<std::size_t>(height), static_cast<std::uint8_t>(seed + i));
  return bytes;
}

// Bit 0 of `mode` selects 512 glyphs instead of 256. The table is appended whatever `mode` says,
// so a caller passing one must also set bit 1.
std::vector<std::uint8_t> psf1(std::uint8_t mode, int height, const std::vector<std::uint8_t>& table) {
  std::vector<std::uint8_t> bytes = {0x36, 0x04, mode, static_cast<std::uint8_t>(height)};
  const auto glyphs = bitmaps((mode & 1) ? 512 : 256, height, 0);
  bytes.insert(bytes.end(), glyphs.begin(), glyphs.end());
  bytes.insert(bytes.end(), table.begin(), table.end());
  return bytes;
}

// Low byte first whatever the host's byte order: 32 becomes 0x20, 0, 0, 0.
void put_u32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::vector<std::uint8_t> psf2(std::uint32_t flags, int count, int width, int height,
                               const std::vector<std::uint8_t>& table) {
  std::vector<std::uint8_t> bytes = {0x72, 0xB5, 0x4A, 0x86};
  // Rows are padded to whole bytes: 8 pixels take one byte and 9 take two, so a 9x16 glyph has 32
  // bytes.
  const int charsize = height * ((width + 7) / 8);
  put_u32(bytes, 0);
  // The header's own size: 4 leading bytes and seven 4-byte fields.
  put_u32(bytes, 32);
  put_u32(bytes, flags);
  put_u32(bytes, static_cast<std::uint32_t>(count));
  put_u32(bytes, static_cast<std::uint32_t>(charsize));
  put_u32(bytes, static_cast<std::uint32_t>(height));
  put_u32(bytes, static_cast<std::uint32_t>(width));
  // Starting at 100 keeps glyph 0 distinct from the all-zero rows of a missing glyph.
  const auto glyphs = bitmaps(count, charsize, 100);
  bytes.insert(bytes.end(), glyphs.begin(), glyphs.end());
  bytes.insert(bytes.end(), table.begin(), table.end());
  return bytes;
}

TEST(FontParsing, Psf1WithoutTableIndexesByCode) {
  const Font font = Font::from_psf(psf1(0x00, 16, {}));
  EXPECT_EQ(font.header().version, 1);
  EXPECT_FALSE(font.header().has_unicode_table);
  for (int code : {0x20, 0x41, 0x82, 0xFF}) {
    EXPECT_TRUE(font.has_glyph(static_cast<unsigned char>(code)));
    // Row 15 is the glyph's last byte; a read one byte too far would give the next glyph's number.
    EXPECT_EQ(font.glyph(static_cast<unsigned char>(code))[15], code);
  }
}

TEST(FontParsing, Psf1UnicodeTable) {
  // Glyph 0: U+0041 and U+00E9 (code 0x82 of the character set); glyph 1: a
  // sequence only, which names no single character; glyph 2: U+0042.
  const std::vector<std::uint8_t> table = {0x41, 0x00, 0xE9, 0x00, 0xFF, 0xFF,              //
                                           0xFE, 0xFF, 0x43, 0x00, 0x01, 0x03, 0xFF, 0xFF,  //
                                           0x42, 0x00, 0xFF, 0xFF};
  const Font font = Font::from_psf(psf1(0x02, 16, table));
  EXPECT_TRUE(font.header().has_unicode_table);
  EXPECT_EQ(font.header().glyph_count, 256);
  EXPECT_EQ(font.glyph('A')[0], 0);
  EXPECT_EQ(font.glyph(0x82)[0], 0);
  EXPECT_EQ(font.glyph('B')[0], 2);
  // The font does have a bitmap at index 0x43, so this also shows that a table replaces lookup by
  // code.
  EXPECT_FALSE(font.has_glyph('C'));
  EXPECT_EQ(font.glyph('C'), GlyphRows{});
}

TEST(FontParsing, Psf2UnicodeTable) {
  // Glyph 0: 'A'; glyph 1: a sequence only; glyph 2: U+2591 (code 0xB0) in
  // UTF-8; glyph 3: U+00E9 (code 0x82) and 'z'.
  const std::vector<std::uint8_t> table = {'A',  0xFF,                                //
                                           0xFE, 'x', 0xCC, 0x81, 0xFF,               // sequence only
                                           0xE2, 0x96, 0x91, 0xFF,                    //
                                           0xC3, 0xA9, 'z', 0xFF};
  const Font font = Font::from_psf(psf2(1, 4, 8, 16, table));
  EXPECT_EQ(font.header().version, 2);
  EXPECT_EQ(font.header().glyph_count, 4);
  EXPECT_EQ(font.glyph('A')[0], 100);
  EXPECT_FALSE(font.has_glyph('x'));
  // 0xB0 is far beyond the four glyphs, so only the table can lead to glyph 2, whose rows hold 100
  // + 2.
  EXPECT_EQ(font.glyph(0xB0)[0], 102);
  EXPECT_EQ(font.glyph(0x82)[0], 103);
  EXPECT_EQ(font.glyph('z')[0], 103);
}

TEST(FontParsing, RefusesWhatCannotServeTheCells) {
  // The last two entries keep an intact header but lose bitmap data: the first needs 4 + 256 * 16
  // = 4100 bytes and is cut to 1000, the second needs 4128 and keeps 40.
  const std::vector<std::vector<std::uint8_t>> bad = {
      {},
      {0x36, 0x04},
      {'P', 'K', 3, 4, 0, 0},
      psf1(0x00, 14, {}),                 // 8x14
      psf2(0, 256, 9, 16, {}),            // 9 wide
      [] { auto b = psf1(0x00, 16, {}); b.resize(1000); return b; }(),  // truncated
      [] { auto b = psf2(0, 256, 8, 16, {}); b.resize(40); return b; }(),
  };
  for (std::size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_THROW(Font::from_psf(bad[i]), FontError);
  }
}

}  // namespace
}  // namespace tirvanox
