// The snapshot image: the screen as a 4-bit palette PNG whose image data is
// deflated in strips of one text row each, with a cache of strips met before.
//
// Strips are independent, so several threads can pack one screen, and a strip
// met before (a blank row, the part of a screen that did not change) is taken
// from the cache instead of packed.
#pragma once

#include <zlib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "console/screen.h"

namespace tirvanox {

inline constexpr int kStripRows = 16;  // pixel rows of a strip: one text row
inline constexpr int kStrips = kScreenHeight / kStripRows;
static_assert(kStrips * kStripRows == kScreenHeight, "strips must cover the screen");

// A strip's image data: each pixel row as PNG filter byte 0 and two pixels to
// a byte, high nibble first.
inline constexpr std::size_t kStripRowBytes = 1 + kScreenWidth / 2;
inline constexpr std::size_t kStripBytes = kStripRowBytes * kStripRows;
using StripBytes = std::array<unsigned char, kStripBytes>;
StripBytes strip_bytes(const Screen& screen, int strip);

// A strip deflated on its own: a raw deflate stream of non-final blocks that
// ends on a byte boundary, so that such streams can simply follow one another.
struct PackedStrip {
  std::vector<unsigned char> deflated;
  std::uint32_t adler = 0;  // adler-32 of the strip's bytes
};

// Deflates strips with one zlib stream kept from strip to strip (setting one
// up costs more than packing a strip). One per thread.
class StripPacker {
 public:
  StripPacker();
  ~StripPacker();
  StripPacker(const StripPacker&) = delete;
  StripPacker& operator=(const StripPacker&) = delete;

  // Throws std::runtime_error (or std::bad_alloc) when zlib fails.
  PackedStrip pack(const StripBytes& bytes);

 private:
  z_stream stream_{};
  bool ready_ = false;
  std::vector<unsigned char> output_;
};

// Strips packed before, found by their bytes; for any number of threads. Kept
// to a bounded size: when full it starts afresh. The bytes' hash is formed
// by the caller, outside the cache's lock.
class StripCache {
 public:
  static std::size_t hash(const StripBytes& bytes);
  std::shared_ptr<const PackedStrip> find(const StripBytes& bytes, std::size_t hash) const;
  void add(const StripBytes& bytes, std::size_t hash, std::shared_ptr<const PackedStrip> packed);

 private:
  static constexpr std::size_t kMaxStrips = 1024;
  struct Key {
    std::size_t hash = 0;
    StripBytes bytes{};
  };
  struct Probe {
    std::size_t hash = 0;
    const StripBytes* bytes = nullptr;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(const Key& key) const { return key.hash; }
    std::size_t operator()(const Probe& probe) const { return probe.hash; }
  };
  struct KeyEqual {
    using is_transparent = void;
    bool operator()(const Key& a, const Key& b) const { return a.hash == b.hash && a.bytes == b.bytes; }
    bool operator()(const Probe& a, const Key& b) const { return a.hash == b.hash && *a.bytes == b.bytes; }
    bool operator()(const Key& a, const Probe& b) const { return a.hash == b.hash && a.bytes == *b.bytes; }
  };
  mutable std::mutex mutex_;
  std::unordered_map<Key, std::shared_ptr<const PackedStrip>, KeyHash, KeyEqual> strips_;
};

// The strip packed, or taken from the cache (which then holds it).
std::shared_ptr<const PackedStrip> packed_strip(const Screen& screen, int strip, StripPacker& packer,
                                                StripCache& cache);

using PackedScreen = std::array<std::shared_ptr<const PackedStrip>, kStrips>;

// The PNG file of a screen whose strips are all packed.
std::vector<unsigned char> png_file(const PackedScreen& strips);

// A whole screen on the calling thread.
std::vector<unsigned char> encode_png(const Screen& screen, StripPacker& packer, StripCache& cache);

}  // namespace tirvanox
