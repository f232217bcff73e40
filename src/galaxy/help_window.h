// The disk rings of one distance of a sweep shared between its owner and the
// helpers: every ring taken once, in order, through one counter, the helpers'
// pulls left in a small window of slots that bounds how far ahead they run.
//
// The owner takes the ring it has reached unless a helper took it first; a
// helper takes the next ring only while that ring's slot is free (ring j uses
// slot j % slots, free once the owner is done with ring j - slots) and leaves
// its pulls there, with their binade runs for the binade the owner's sum was
// in when the helper took the ring. The owner, at a ring a helper took, waits
// for it and adds the pulls in the written order, a run at a time where its
// sum lies in that binade still. The window's room is bounded, whatever the
// grid: helpers keep ahead of the owner by at most `slots` rings.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "galaxy/cell_kernel_avx2.h"
#include "galaxy/unwritten.h"

namespace tirvanox::detail {

// How far a helper got with a disk ring it took.
enum class HelpedRing : std::uint8_t { pending, clean, faulted, plain, abandoned };

class HelpWindow {
 public:
  // rings disk rings, all with the owner; no room yet.
  void reset(std::uint64_t rings) {
    rings_ = rings;
    next_.store(0);
    done_.store(0);
  }
  // Room for slots rings of cells pulls each, before any helper takes a
  // ring (may throw std::bad_alloc).
  void make_room(std::size_t slots, std::uint64_t cells) {
    pulls_.resize(slots * cells);
    steps_.resize(slots);
    tags_ = std::make_unique<std::atomic<std::uint64_t>[]>(slots);
    for (std::size_t s = 0; s < slots; ++s) tags_[s].store(kNoRing, std::memory_order_relaxed);
    cells_ = cells;
    slots_ = slots;
  }
  // The room goes (no helper is in the window: after close).
  void free_room() {
    pulls_.resize(0);
    steps_.resize(0);
    tags_.reset();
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
  // The owner, at a ring a helper took: waits until the helper is done
  // (false when stop() turns true first), then gives its result, pulls and
  // runs.
  template <class Stop>
  bool wait_for(std::uint64_t j, HelpedRing& result, const double*& pulls, const avx2::BinadeSteps*& steps,
                Stop&& stop) const {
    const std::atomic<std::uint64_t>& tag = tags_[j % slots_];
    std::uint64_t value = tag.load(std::memory_order_acquire);
    while (value == kNoRing || value / kTagStep != j) {
      if (stop()) return false;
      std::this_thread::yield();
      value = tag.load(std::memory_order_acquire);
    }
    result = static_cast<HelpedRing>(value % kTagStep);
    pulls = pulls_.data() + (j % slots_) * cells_;
    steps = steps_.data() + j % slots_;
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
    pulls = pulls_.data() + (j % slots_) * cells_;
    steps = steps_.data() + j % slots_;
    return true;
  }
  // A helper is done with ring j (result not pending).
  void publish(std::uint64_t j, HelpedRing result) {
    tags_[j % slots_].store(j * kTagStep + static_cast<std::uint64_t>(result), std::memory_order_release);
  }

  // The owner at its end (whatever the end): no ring is taken any more, and
  // the rings helpers took and have not finished are waited for. With room
  // made only; afterwards no helper touches it.
  void close() {
    const std::uint64_t taken = next_.exchange(rings_, std::memory_order_acq_rel);
    for (std::uint64_t j = done_.load(std::memory_order_relaxed); j < taken; ++j) {
      const std::atomic<std::uint64_t>& tag = tags_[j % slots_];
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

  std::uint64_t rings_ = 0;
  std::atomic<std::uint64_t> next_{0};  // the first ring nobody has taken
  std::atomic<std::uint64_t> done_{0};  // the rings the owner is done with
  std::size_t slots_ = 0;
  std::uint64_t cells_ = 0;
  Unwritten<double> pulls_;
  Unwritten<avx2::BinadeSteps> steps_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> tags_;
};

}  // namespace tirvanox::detail
