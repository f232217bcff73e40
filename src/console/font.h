// The 8x16 glyphs of the console's character set (code page 437 shapes), taken
// from a PSF console font that the build turns into a byte array. Parsing and
// glyph lookup live here; drawing a glyph into a cell is screen.h's business.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

namespace tirvanox {

namespace detail {
// Generated into the build tree from the configured .psf.gz (cmake/font.cmake).
extern const std::uint8_t console_font_psf[];
extern const std::size_t console_font_psf_size;
}  // namespace detail

inline constexpr int kGlyphWidth = 8;
inline constexpr int kGlyphHeight = 16;

// One glyph, rows top to bottom; bit 7 of a row is its leftmost pixel.
using GlyphRows = std::array<std::uint8_t, kGlyphHeight>;

// A font file that cannot serve the 8x16 cells.
struct FontError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct PsfHeader {
  int version = 0;  // 1 or 2
  int glyph_count = 0;
  int width = 0;
  int height = 0;
  int bytes_per_glyph = 0;
  bool has_unicode_table = false;
};

class Font {
 public:
  // Parses a PSF1 or PSF2 file (uncompressed); throws FontError.
  static Font from_psf(std::span<const std::uint8_t> bytes);

  const PsfHeader& header() const { return header_; }
  // The glyph shown for a byte; a blank glyph where the font has none.
  const GlyphRows& glyph(unsigned char code) const { return glyphs_[code]; }
  // Whether the font supplied the byte's shape (false: the blank fallback).
  bool has_glyph(unsigned char code) const { return found_[code]; }

 private:
  PsfHeader header_{};
  std::array<GlyphRows, 256> glyphs_{};
  std::array<bool, 256> found_{};
};

// The font built into the program, parsed on first use.
const Font& console_font();

}  // namespace tirvanox
