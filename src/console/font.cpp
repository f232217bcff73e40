/*
 * Turns the bytes of a PSF font into 256 glyph bitmaps indexed by console byte. read_header checks
 * the file and works out where the bitmaps and the Unicode table begin; one of the two table
 * readers then maps code points to glyph indexes. Font::from_psf joins that map with kCodePage437,
 * going from byte to code point to glyph index to rows. Its copy loop does no bounds checks of its
 * own and relies on those in read_header. console_font does this once for the built-in font.
 */
#include "console/font.h"

#include <string>
#include <unordered_map>

namespace tirvanox {

namespace {

// The shape each byte of the console's character set stands for, as a Unicode
// code point, so that any font with a Unicode table can supply it. 0 has no
// shape and stays blank.
constexpr std::array<char32_t, 256> kCodePage437 = [] {
  std::array<char32_t, 256> table{};
  constexpr char32_t low[32] = {
      0x0000, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9,
      0x2642, 0x2640, 0x266A, 0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7,
      0x25AC, 0x21A8, 0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC};
  constexpr char32_t high[128] = {
      0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8,
      0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2,
      0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1,
      0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD,
      0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562,
      0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534,
      0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560,
      0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
      0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393,
      0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6,
      0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0,
      0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};
  for (int code = 0; code < 32; ++code) table[code] = low[code];
  // Printable ASCII is its own code point; 127 is set apart below because it shows a house shape,
  // not a control code.
  for (int code = 32; code < 127; ++code) table[code] = static_cast<char32_t>(code);
  table[127] = 0x2302;
  // For example, byte 179 reads high[51], which is 0x2502, the vertical box line.
  for (int code = 128; code < 256; ++code) table[code] = high[code - 128];
  return table;
}();

constexpr std::uint8_t kPsf1Magic[2] = {0x36, 0x04};
constexpr std::uint8_t kPsf2Magic[4] = {0x72, 0xB5, 0x4A, 0x86};
constexpr std::uint8_t kPsf1Has512 = 0x01, kPsf1HasTable = 0x02, kPsf1HasSequences = 0x04;
constexpr std::uint32_t kPsf2HasTable = 0x01;
constexpr char32_t kPsf1Separator = 0xFFFE, kPsf1End = 0xFFFF;
constexpr std::uint8_t kPsf2Separator = 0xFE, kPsf2End = 0xFF;

// Little-endian whatever the host's byte order. The caller must have checked that four bytes exist
// at the offset; read_header's last read, at 28, is why it asks for 32 bytes.
std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// Both offsets count from the start of the file.
struct Layout {
  PsfHeader header;
  std::size_t glyphs_at = 0;
  std::size_t table_at = 0;  // first byte after the bitmaps
};

Layout read_header(std::span<const std::uint8_t> bytes) {
  Layout layout;
  PsfHeader& h = layout.header;
  // The size test comes first, so a shorter or empty input falls through to the "not a PSF font"
  // error without being indexed.
  if (bytes.size() >= 4 && bytes[0] == kPsf1Magic[0] && bytes[1] == kPsf1Magic[1]) {
    const std::uint8_t mode = bytes[2];
    h.version = 1;
    h.glyph_count = (mode & kPsf1Has512) ? 512 : 256;
    h.width = 8;
    h.height = bytes[3];
    h.bytes_per_glyph = bytes[3];
    h.has_unicode_table = (mode & (kPsf1HasTable | kPsf1HasSequences)) != 0;
    layout.glyphs_at = 4;
  } else if (bytes.size() >= 32 && bytes[0] == kPsf2Magic[0] && bytes[1] == kPsf2Magic[1] &&
             bytes[2] == kPsf2Magic[2] && bytes[3] == kPsf2Magic[3]) {
    const std::uint32_t header_size = read_u32(bytes, 8);
    const std::uint32_t flags = read_u32(bytes, 12);
    const std::uint32_t length = read_u32(bytes, 16);
    const std::uint32_t charsize = read_u32(bytes, 20);
    const std::uint32_t height = read_u32(bytes, 24);
    const std::uint32_t width = read_u32(bytes, 28);
    // These limits apply before the values are narrowed to int, so the casts below cannot change
    // them. A header longer than 32 bytes is accepted, and its extra bytes are skipped because the
    // glyphs start at header_size.
    if (header_size < 32 || length > 0x10000 || charsize > 0x10000 || height > 256 || width > 256) {
      throw FontError("PSF2 header out of range");
    }
    // Rows are padded to whole bytes: an 8x16 glyph needs 16 * 1 = 16 bytes. This keeps every row
    // that from_psf reads inside its own glyph.
    if (static_cast<std::uint64_t>(height) * ((width + 7) / 8) > charsize) {
      throw FontError("PSF2 glyph size smaller than its rows");
    }
    h.version = 2;
    h.glyph_count = static_cast<int>(length);
    h.width = static_cast<int>(width);
    h.height = static_cast<int>(height);
    h.bytes_per_glyph = static_cast<int>(charsize);
    h.has_unicode_table = (flags & kPsf2HasTable) != 0;
    layout.glyphs_at = header_size;
  } else {
    throw FontError("not a PSF font");
  }
  layout.table_at = layout.glyphs_at + static_cast<std::size_t>(h.glyph_count) * h.bytes_per_glyph;
  // Equality passes: the file then ends with its bitmaps and the table is empty. A PSF1 font of
  // 512 glyphs, 16 bytes each, needs 4 + 8192 = 8196 bytes.
  if (layout.table_at > bytes.size()) throw FontError("PSF font shorter than its glyphs");
  if (h.width != kGlyphWidth || h.height != kGlyphHeight) {
    throw FontError("the console needs an 8x16 font, this one is " + std::to_string(h.width) + "x" +
                    std::to_string(h.height));
  }
  return layout;
}

// Code point -> glyph index; the first glyph that names a code point keeps it.
using UnicodeMap = std::unordered_map<char32_t, int>;

// Entries are little-endian 16-bit units, and each end mark moves on to the next glyph. A trailing
// odd byte is ignored, as is anything after the last glyph's list.
UnicodeMap read_psf1_table(std::span<const std::uint8_t> table, int glyph_count) {
  UnicodeMap map;
  int glyph = 0;
  bool in_sequence = false;
  for (std::size_t at = 0; at + 1 < table.size() && glyph < glyph_count; at += 2) {
    const char32_t value = static_cast<char32_t>(table[at] | table[at + 1] << 8);
    if (value == kPsf1End) {
      ++glyph;
      in_sequence = false;
    } else if (value == kPsf1Separator) {
      in_sequence = true;  // combining sequences never stand for a single byte
    } else if (!in_sequence) {
      // emplace leaves an existing entry alone, which is what lets the first glyph keep a code
      // point.
      map.emplace(value, glyph);
    }
  }
  return map;
}

UnicodeMap read_psf2_table(std::span<const std::uint8_t> table, int glyph_count) {
  UnicodeMap map;
  int glyph = 0;
  bool in_sequence = false;
  std::size_t at = 0;
  while (at < table.size() && glyph < glyph_count) {
    const std::uint8_t lead = table[at];
    // The two marks must be tested before the UTF-8 lead bytes, since 0xFE and 0xFF would also
    // pass the >= 0xF0 test.
    if (lead == kPsf2End) {
      ++glyph;
      in_sequence = false;
      ++at;
      continue;
    }
    if (lead == kPsf2Separator) {
      in_sequence = true;
      ++at;
      continue;
    }
    int extra = 0;
    char32_t value = lead;
    if (lead >= 0xF0) {
      extra = 3;
      value = lead & 0x07;
    } else if (lead >= 0xE0) {
      extra = 2;
      value = lead & 0x0F;
    } else if (lead >= 0xC0) {
      extra = 1;
      value = lead & 0x1F;
    } else if (lead >= 0x80) {
      ++at;  // a stray continuation byte names nothing
      continue;
    }
    ++at;
    bool complete = true;
    // A failed check leaves the position on the offending byte, so an end mark that cuts a
    // character short still advances the glyph count. Worked through, E2 96 88 gives 0x02, then
    // 0x96, then 0x2588, the full block.
    for (int i = 0; i < extra; ++i, ++at) {
      if (at >= table.size() || (table[at] & 0xC0) != 0x80) {
        complete = false;
        break;
      }
      value = value << 6 | (table[at] & 0x3F);
    }
    if (complete && !in_sequence) map.emplace(value, glyph);
  }
  return map;
}

}  // namespace

Font Font::from_psf(std::span<const std::uint8_t> bytes) {
  const Layout layout = read_header(bytes);
  Font font;
  font.header_ = layout.header;
  const PsfHeader& h = font.header_;
  const auto table = bytes.subspan(layout.table_at);

  UnicodeMap map;
  if (h.has_unicode_table) {
    map = h.version == 1 ? read_psf1_table(table, h.glyph_count) : read_psf2_table(table, h.glyph_count);
  }
  for (int code = 0; code < 256; ++code) {
    int index = -1;
    if (h.has_unicode_table) {
      // Byte 0 is excluded here because its table entry is 0x0000, which a font could also list.
      if (const auto it = map.find(kCodePage437[code]); it != map.end() && code != 0) index = it->second;
    } else if (code < h.glyph_count) {
      // Without a Unicode table, the font's glyph order is taken as the console's byte order.
      index = code;
    }
    // A byte without a glyph keeps its zeroed rows and a false found_ entry.
    if (index < 0) continue;
    const std::size_t at = layout.glyphs_at + static_cast<std::size_t>(index) * h.bytes_per_glyph;
    const int bytes_per_row = (h.width + 7) / 8;
    for (int row = 0; row < kGlyphHeight; ++row) font.glyphs_[code][row] = bytes[at + row * bytes_per_row];
    font.found_[code] = true;
  }
  return font;
}

const Font& console_font() {
  // Built on the first call and shared by later ones. If parsing throws, the FontError reaches the
  // caller and the next call tries again.
  static const Font font =
      Font::from_psf(std::span<const std::uint8_t>(detail::console_font_psf, detail::console_font_psf_size));
  return font;
}

}  // namespace tirvanox
