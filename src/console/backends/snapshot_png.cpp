#include "console/backends/snapshot_png.h"

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

namespace tirvanox {

namespace {

void append_u32(std::vector<unsigned char>& out, std::uint32_t value) {
  const unsigned char bytes[4] = {static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
                                  static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
  out.insert(out.end(), bytes, bytes + 4);
}

// A PNG chunk: length, type, data, and the CRC-32 of type and data.
template <class Fill>
void append_chunk(std::vector<unsigned char>& out, const char (&type)[5], Fill&& fill) {
  const std::size_t length_at = out.size();
  append_u32(out, 0);
  out.insert(out.end(), type, type + 4);
  fill(out);
  const std::size_t data_length = out.size() - length_at - 8;
  const auto length = static_cast<std::uint32_t>(data_length);
  for (int i = 0; i < 4; ++i) out[length_at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(length >> (24 - 8 * i));
  const unsigned char* typed = out.data() + length_at + 4;
  append_u32(out, static_cast<std::uint32_t>(crc32(0, typed, static_cast<uInt>(data_length + 4))));
}

[[noreturn]] void zlib_failed(int status) {
  if (status == Z_MEM_ERROR) throw std::bad_alloc();
  throw std::runtime_error("cannot encode snapshot image: zlib error " + std::to_string(status));
}

constexpr int kMemoryLevel = 7;

}  // namespace

StripBytes strip_bytes(const Screen& screen, int strip) {
  StripBytes bytes;
  unsigned char* out = bytes.data();
  for (int row = 0; row < kStripRows; ++row) {
    const std::uint8_t* pixels =
        screen.pixels.data() + static_cast<std::size_t>(strip * kStripRows + row) * kScreenWidth;
    *out++ = 0;  // no filter
    for (int x = 0; x < kScreenWidth; x += 2) {
      *out++ = static_cast<unsigned char>((pixels[x] & 0x0F) << 4 | (pixels[x + 1] & 0x0F));
    }
  }
  return bytes;
}

StripPacker::StripPacker() {
  // Screens are long runs of one colour: zlib's run-length strategy at its
  // fastest level packs them nearly as well as its default settings in a
  // small part of the time. Memory level 7 gives the same bytes as the
  // default 8: its symbol buffer (8191) still holds a whole strip (at most one
  // symbol a byte), so blocks end where they did, and the run-length strategy
  // never uses the hash table that a reset clears (half the size at 7). A
  // smaller level ends blocks sooner; a smaller window slides within a strip.
  static_assert(kStripBytes < (std::size_t{1} << (kMemoryLevel + 6)) - 1);
  const int status = deflateInit2(&stream_, 1, Z_DEFLATED, -15, kMemoryLevel, Z_RLE);
  if (status != Z_OK) zlib_failed(status);
  ready_ = true;
}

StripPacker::~StripPacker() {
  if (ready_) deflateEnd(&stream_);
}

PackedStrip StripPacker::pack(const StripBytes& bytes) {
  PackedStrip packed;
  packed.adler = static_cast<std::uint32_t>(adler32(adler32(0, nullptr, 0), bytes.data(), kStripBytes));
  int status = deflateReset(&stream_);
  if (status != Z_OK) zlib_failed(status);
  // Packed into a buffer kept from strip to strip, then copied at its size.
  output_.resize(deflateBound(&stream_, kStripBytes) + 16);
  stream_.next_in = const_cast<Bytef*>(bytes.data());
  stream_.avail_in = static_cast<uInt>(kStripBytes);
  stream_.next_out = output_.data();
  stream_.avail_out = static_cast<uInt>(output_.size());
  // A sync flush ends the stream with an empty stored block: byte-aligned and
  // not final, so the next strip's blocks can follow it.
  status = deflate(&stream_, Z_SYNC_FLUSH);
  if (status != Z_OK || stream_.avail_in != 0 || stream_.avail_out == 0) zlib_failed(status);
  packed.deflated.assign(output_.begin(), output_.end() - stream_.avail_out);
  return packed;
}

std::size_t StripCache::hash(const StripBytes& bytes) {
  std::uint64_t hash = 0x9E3779B97F4A7C15u;
  for (std::size_t i = 0; i + 8 <= kStripBytes; i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + i, 8);
    hash = (hash ^ word) * 0xFF51AFD7ED558CCDu;
    hash ^= hash >> 32;
  }
  return static_cast<std::size_t>(hash);
}

std::shared_ptr<const PackedStrip> StripCache::find(const StripBytes& bytes, std::size_t hash) const {
  std::lock_guard lock(mutex_);
  const auto found = strips_.find(Probe{hash, &bytes});
  return found == strips_.end() ? nullptr : found->second;
}

void StripCache::add(const StripBytes& bytes, std::size_t hash, std::shared_ptr<const PackedStrip> packed) {
  // The key is made outside the lock: it is a copy of the bytes.
  Key key{hash, bytes};
  std::lock_guard lock(mutex_);
  if (strips_.size() >= kMaxStrips) strips_.clear();
  strips_.emplace(std::move(key), std::move(packed));
}

std::shared_ptr<const PackedStrip> packed_strip(const Screen& screen, int strip, StripPacker& packer,
                                                StripCache& cache) {
  const StripBytes bytes = strip_bytes(screen, strip);
  const std::size_t hash = StripCache::hash(bytes);
  if (auto known = cache.find(bytes, hash)) return known;
  auto packed = std::make_shared<const PackedStrip>(packer.pack(bytes));
  cache.add(bytes, hash, packed);
  return packed;
}

std::vector<unsigned char> png_file(const PackedScreen& strips) {
  std::size_t deflated = 0;
  for (const auto& strip : strips) deflated += strip->deflated.size();
  std::vector<unsigned char> out;
  out.reserve(deflated + 256);
  static constexpr unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  out.insert(out.end(), std::begin(kSignature), std::end(kSignature));
  append_chunk(out, "IHDR", [](std::vector<unsigned char>& data) {
    append_u32(data, kScreenWidth);
    append_u32(data, kScreenHeight);
    // 4 bits a pixel, a palette image, deflate, no filtering choice, not interlaced.
    const unsigned char rest[] = {4, 3, 0, 0, 0};
    data.insert(data.end(), std::begin(rest), std::end(rest));
  });
  append_chunk(out, "PLTE", [](std::vector<unsigned char>& data) {
    for (const Rgb& colour : kPalette) {
      const unsigned char rgb[] = {colour.r, colour.g, colour.b};
      data.insert(data.end(), std::begin(rgb), std::end(rgb));
    }
  });
  append_chunk(out, "IDAT", [&](std::vector<unsigned char>& data) {
    // The zlib wrapper (32 KiB window, fastest level), the strips' blocks one
    // after another, an empty final block, and the adler-32 of all the image
    // bytes, combined from the strips' own.
    const unsigned char header[] = {0x78, 0x01};
    data.insert(data.end(), std::begin(header), std::end(header));
    uLong adler = adler32(0, nullptr, 0);
    for (const auto& strip : strips) {
      data.insert(data.end(), strip->deflated.begin(), strip->deflated.end());
      adler = adler32_combine(adler, strip->adler, static_cast<z_off_t>(kStripBytes));
    }
    const unsigned char final_block[] = {0x03, 0x00};  // fixed codes, end of block at once
    data.insert(data.end(), std::begin(final_block), std::end(final_block));
    append_u32(data, static_cast<std::uint32_t>(adler));
  });
  append_chunk(out, "IEND", [](std::vector<unsigned char>&) {});
  return out;
}

std::vector<unsigned char> encode_png(const Screen& screen, StripPacker& packer, StripCache& cache) {
  PackedScreen strips;
  for (int i = 0; i < kStrips; ++i) strips[static_cast<std::size_t>(i)] = packed_strip(screen, i, packer, cache);
  return png_file(strips);
}

}  // namespace tirvanox
