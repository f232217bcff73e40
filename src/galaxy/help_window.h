// The disk rings of one distance of a sweep shared between its owner and the
// helpers: every ring taken once, in order, through one counter, the helpers'
// pulls left in a small window of slots that bounds how far ahead they run.
//
// The owner takes the ring it has reached unless a helper took it first; a
// helper takes the next ring only while that ring's slot is free (ring j uses
// slot j % slots, free once the owner is done with ring j - slots) and leaves
// its pulls there, with their binade runs for the binade the owner's sum was
// in when the helper took the ring. The owner, at a ring a helper took, adds
// the pulls in the written order once they are there, a run at a time where
// its sum lies in that binade still. The slots' room (HelpRoom) is lent to
// one distance after another, so its pages are touched once a sweep.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "galaxy/cell_kernel_avx2.h"
#include "galaxy/unwritten.h"

namespace tirvanox::detail {

// The size of a cache line: what one thread writes often is kept off the
// lines the others read, so that a write does not first take the line back.
inline constexpr std::size_t kCacheLine = 64;

// How far a helper got with a disk ring it took.
enum class HelpedRing : std::uint8_t { pending, clean, faulted, plain, abandoned };

// The room of a window's slots: the pulls, runs and tags of `slots` rings
// of `cells` cells each. Made once, lent to one window at a time.
class HelpRoom {
 public:
  // May throw std::bad_alloc.
  HelpRoom(std::size_t slots, std::uint64_t cells)
      : slots_(slots), cells_(cells), tags_(std::make_unique<Tag[]>(slots)) {
    pulls_.resize(slots * cells);
    steps_.resize(slots);
  }
  static std::size_t bytes(std::size_t slots, std::uint64_t cells) {
    return slots * (cells * sizeof(double) + sizeof(avx2::BinadeSteps) + sizeof(Tag));
  }
  std::size_t slots() const { return slots_; }
  std::uint64_t cells() const { return cells_; }

 private:
  friend class HelpWindow;
  // A slot's tag, on a line of its own: each is written by the helper of
  // its slot and read by the owner.
  struct alignas(kCacheLine) Tag {
    std::atomic<std::uint64_t> value;
  };
  std::size_t slots_;
  std::uint64_t cells_;
  std::unique_ptr<Tag[]> tags_;
  Unwritten<double> pulls_;
  Unwritten<avx2::BinadeSteps> steps_;
};

class HelpWindow {
 public:
  // rings disk rings, all with the owner; no room yet.
  void reset(std::uint64_t rings) {
    rings_ = rings;
    next_.store(0);
    done_.store(0);
  }
  // The room of the slots, lent before any helper takes a ring; whatever
  // an earlier window left in it is not taken for this one's.
  void lend(HelpRoom& room) {
    for (std::size_t s = 0; s < room.slots_; ++s) room.tags_[s].value.store(kNoRing, std::memory_order_relaxed);
    tags_ = room.tags_.get();
    pulls_ = room.pulls_.data();
    steps_ = room.steps_.data();
    cells_ = room.cells_;
    slots_ = room.slots_;
  }

  std::uint64_t rings() const { return rings_; }
  // Rings nobody has taken yet; whether the owner has begun.
  std::uint64_t untaken() const {
    const std::uint64_t next = next_.load(std::memory_order_relaxed);
    return next < rings_ ? rings_ - next : 0;
  }
  bool begun() const { return next_.load(std::memory_order_relaxed) > 0; }
  // Whether a helper could take a ring now (room made, a slot free).
  bool open_slot() const {
    const std::uint64_t next = next_.load(std::memory_order_relaxed);
    return next < rings_ && next < done_.load(std::memory_order_acquire) + slots_;
  }

  // The owner at ring index j: true when it takes the ring itself, false
  // when a helper has it.
  bool owner_takes(std::uint64_t j) {
    std::uint64_t expected = j;
    return next_.compare_exchange_strong(expected, j + 1, std::memory_order_acq_rel);
  }
  // The owner, at a ring a helper took: true once the helper is done, with
  // its result, pulls and runs (the owner may take a ring ahead meanwhile,
  // as a helper would, instead of waiting idle).
  bool helped(std::uint64_t j, HelpedRing& result, const double*& pulls, const avx2::BinadeSteps*& steps) const {
    const std::uint64_t value = tags_[j % slots_].value.load(std::memory_order_acquire);
    if (value == kNoRing || value / kTagStep != j) return false;
    result = static_cast<HelpedRing>(value % kTagStep);
    pulls = pulls_ + (j % slots_) * cells_;
    steps = steps_ + j % slots_;
    return true;
  }
  // The owner is done with ring j: its slot may be filled again.
  void done(std::uint64_t j) { done_.store(j + 1, std::memory_order_release); }

  // A helper: the next ring, if its slot is free, and the room for its pulls
  // and runs.
  bool helper_takes(std::uint64_t& j, double*& pulls, avx2::BinadeSteps*& steps) {
    std::uint64_t next = next_.load(std::memory_order_acquire);
    for (;;) {
      if (next >= rings_ || next >= done_.load(std::memory_order_acquire) + slots_) return false;
      if (next_.compare_exchange_weak(next, next + 1, std::memory_order_acq_rel)) break;
    }
    j = next;
    pulls = pulls_ + (j % slots_) * cells_;
    steps = steps_ + j % slots_;
    return true;
  }
  // A helper is done with ring j (result not pending).
  void publish(std::uint64_t j, HelpedRing result) {
    tags_[j % slots_].value.store(j * kTagStep + static_cast<std::uint64_t>(result), std::memory_order_release);
  }

  // The owner at its end (whatever the end): no ring is taken any more, and
  // the rings helpers took and have not finished are waited for. With room
  // lent only; afterwards no helper touches it, and it may be lent again.
  void close() {
    const std::uint64_t taken = next_.exchange(rings_, std::memory_order_acq_rel);
    for (std::uint64_t j = done_.load(std::memory_order_relaxed); j < taken; ++j) {
      const std::atomic<std::uint64_t>& tag = tags_[j % slots_].value;
      std::uint64_t value = tag.load(std::memory_order_acquire);
      while (value == kNoRing || value / kTagStep != j) {
        std::this_thread::yield();
        value = tag.load(std::memory_order_acquire);
      }
    }
  }

 private:
  static constexpr std::uint64_t kNoRing = UINT64_MAX;
  // A slot's tag: the ring index times kTagStep plus the helper's result.
  static constexpr std::uint64_t kTagStep = 8;

  // Read by all, written before helpers come.
  std::uint64_t rings_ = 0;
  std::size_t slots_ = 0;
  std::uint64_t cells_ = 0;
  // In the room lent.
  double* pulls_ = nullptr;
  avx2::BinadeSteps* steps_ = nullptr;
  HelpRoom::Tag* tags_ = nullptr;
  // Taken by every ring's taker; written by the owner at every ring.
  alignas(kCacheLine) std::atomic<std::uint64_t> next_{0};  // the first ring nobody has taken
  alignas(kCacheLine) std::atomic<std::uint64_t> done_{0};  // the rings the owner is done with
};

}  // namespace tirvanox::detail
