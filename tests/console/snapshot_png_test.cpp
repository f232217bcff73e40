#include "console/backends/snapshot_png.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace tirvanox {
namespace {

// The image decoded by libpng as palette indices (one byte a pixel), or a
// failure message.
struct Decoded {
  std::vector<std::uint8_t> indices;
  std::vector<png_color> palette;
  std::string error;
};

Decoded decode(const std::vector<unsigned char>& file) {
  Decoded decoded;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) {
    decoded.error = image.message;
    return decoded;
  }
  if (image.width != kScreenWidth || image.height != kScreenHeight ||
      (image.format & PNG_FORMAT_FLAG_COLORMAP) == 0) {
    png_image_free(&image);
    decoded.error = "not a 640x480 palette image";
    return decoded;
  }
  image.format = PNG_FORMAT_RGB_COLORMAP;
  decoded.indices.resize(PNG_IMAGE_SIZE(image));
  std::vector<png_byte> colour_map(PNG_IMAGE_COLORMAP_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, decoded.indices.data(), 0, colour_map.data())) {
    decoded.error = image.message;
    return decoded;
  }
  for (std::size_t i = 0; i + 2 < colour_map.size(); i += 3) {
    decoded.palette.push_back(png_color{colour_map[i], colour_map[i + 1], colour_map[i + 2]});
  }
  return decoded;
}

// Each pixel's colour as decoded, against the screen's palette colour.
int mismatched_pixels(const Screen& screen, const Decoded& decoded) {
  int mismatches = 0;
  for (std::size_t i = 0; i < screen.pixels.size(); ++i) {
    const Rgb want = kPalette[screen.pixels[i] & 15u];
    const png_color got = decoded.palette.at(decoded.indices[i]);
    if (got.red != want.r || got.green != want.g || got.blue != want.b) ++mismatches;
  }
  return mismatches;
}

std::unique_ptr<Screen> screen_of(const char* kind, std::uint32_t seed) {
  auto screen = std::make_unique<Screen>();
  std::mt19937 random(seed);
  const std::string name = kind;
  for (int y = 0; y < kScreenHeight; ++y) {
    for (int x = 0; x < kScreenWidth; ++x) {
      std::uint8_t colour = 0;
      if (name == "noise") colour = static_cast<std::uint8_t>(random() & 15u);
      if (name == "bands") colour = static_cast<std::uint8_t>((y / 7 + x / 64) & 15);
      // Rows that repeat, runs, and the last pixel of a row and of a strip set.
      if (name == "edges") colour = (x == kScreenWidth - 1 || y % kStripRows == kStripRows - 1) ? 15 : (y % 3 == 0 ? 9 : 0);
      screen->pixel(x, y) = colour;
    }
  }
  return screen;
}

// Every kind of screen reads back pixel for pixel with the console's palette,
// whether its strips are packed afresh or taken from a cache filled by other
// screens; a screen packed again gives the same file.
TEST(SnapshotPng, ScreensReadBackExactlyFreshOrFromTheCache) {
  StripPacker packer;
  StripCache shared;
  for (const char* kind : {"blank", "noise", "bands", "edges"}) {
    SCOPED_TRACE(kind);
    const auto screen = screen_of(kind, 7);
    StripCache fresh;
    const std::vector<unsigned char> file = encode_png(*screen, packer, fresh);
    const Decoded decoded = decode(file);
    ASSERT_EQ(decoded.error, "");
    ASSERT_EQ(decoded.palette.size(), kPalette.size());
    EXPECT_EQ(mismatched_pixels(*screen, decoded), 0);
    EXPECT_EQ(encode_png(*screen, packer, shared), file);
    EXPECT_EQ(encode_png(*screen, packer, shared), file);  // now all from the cache
  }
}

// Far more distinct strips than the cache keeps: it starts afresh when full
// and never hands out a strip of another screen.
TEST(SnapshotPng, AFullCacheStaysCorrect) {
  StripPacker packer;
  StripCache cache;
  std::vector<std::unique_ptr<Screen>> screens;
  std::vector<std::vector<unsigned char>> files;
  for (std::uint32_t seed = 0; seed < 40; ++seed) {
    screens.push_back(screen_of("noise", seed));
    files.push_back(encode_png(*screens.back(), packer, cache));
  }
  for (std::size_t i = 0; i < screens.size(); i += 13) {
    SCOPED_TRACE(i);
    EXPECT_EQ(encode_png(*screens[i], packer, cache), files[i]);
    EXPECT_EQ(mismatched_pixels(*screens[i], decode(files[i])), 0);
  }
}

// A strip packs to the bytes zlib's default memory level gives the same
// settings, also a strip of noise with no two equal neighbours (a symbol for
// every byte, the most one strip's block can hold), one stream reused.
TEST(SnapshotPng, StripsPackAsAtTheDefaultMemoryLevel) {
  const auto reference = [](const StripBytes& bytes) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, 1, Z_DEFLATED, -15, 8, Z_RLE), Z_OK);
    std::vector<unsigned char> out(2 * kStripBytes + 64);
    stream.next_in = const_cast<Bytef*>(bytes.data());
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_SYNC_FLUSH), Z_OK);
    out.resize(out.size() - stream.avail_out);
    deflateEnd(&stream);
    return out;
  };
  std::mt19937 random(7);
  StripBytes noise{};
  for (std::size_t i = 0; i < noise.size(); ++i) {
    noise[i] = static_cast<unsigned char>(i == 0 ? 0 : (noise[i - 1] + 1 + random() % 255) & 0xFF);
  }
  StripBytes runs{};
  for (std::size_t i = 0; i < runs.size(); ++i) runs[i] = static_cast<unsigned char>((i / 37) % 3 == 0 ? 0x11 : i % 5);
  StripPacker packer;
  for (const StripBytes* bytes : {&noise, &runs, &noise}) EXPECT_EQ(packer.pack(*bytes).deflated, reference(*bytes));
}

}  // namespace
}  // namespace tirvanox
