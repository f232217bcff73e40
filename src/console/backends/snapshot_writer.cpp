// The background snapshot writers; see snapshot_writer.h.
#include "console/backends/snapshot_writer.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "console/backends/end_signals.h"
#include "console/backends/snapshot_files.h"
#include "console/backends/snapshot_folder.h"
#include "console/backends/snapshot_png.h"
#include "console/screen.h"

namespace tirvanox {

// Snapshots are packed and written by a few threads of their own while the
// program goes on, and written strictly in order: after a failure the later
// ones are dropped. So the folder always holds the snapshots up to some
// number, each one whole, just as if they had been written one by one at
// their waits; the first failure is reported at the next snapshot or at the
// end.
//
// A snapshot's image is packed strip by strip, oldest snapshot first, by
// whichever writer is free, and by the program thread whenever it waits for
// the writers (at the end of the run above all, when the last screens come in
// a burst). Whoever packs the last strip of the next snapshot in order writes
// it, and the ones after it that are packed by then.
class SnapshotWriter::Impl {
 public:
  // The first writer is made at once, while the program starts up: made at
  // the first wait, it would hold up the program thread there.
  explicit Impl(std::shared_ptr<const SnapshotFolder> folder) : folder_(std::move(folder)) {
    try {
      first_ = std::thread([this] { first_writer(); });
    } catch (...) {
      // Tried again, and reported, at the first snapshot.
    }
  }

  ~Impl() {
    {
      // No writer is made once this is set; those there are finish what is
      // queued.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (first_.joinable()) first_.join();
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void submit(const Screen& screen, int index) {
    // A held end signal is delivered once no write is in progress: let the
    // writes run out rather than start another one.
    if (end_signal_held()) finish();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return submitted_ - committed_ < kMaxSnapshotsInFlight; });
    if (failure_) std::rethrow_exception(failure_);
    // Without a writer the run ends here, like one whose write failed.
    if (!first_.joinable()) first_ = std::thread([this] { first_writer(); });
    std::unique_ptr<Screen> copy;
    if (!spare_.empty()) {
      copy = std::move(spare_.back());
      spare_.pop_back();
    }
    // The copy is made without the lock, so that the writers are not held up.
    lock.unlock();
    if (copy) {
      *copy = screen;
    } else {
      copy = std::make_unique<Screen>(screen);
    }
    auto job = std::make_shared<Job>();
    job->screen = copy.get();
    job->copy = std::move(copy);
    job->index = index;
    lock.lock();
    job->order = submitted_++;
    queue_.push_back(std::move(job));
    lock.unlock();
    changed_.notify_all();
  }

  // The last snapshot of the run, packed with the calling thread's help
  // (which would only wait for the writers otherwise); then as finish().
  void finish_with(const Screen& screen, int index) {
    StripPacker& packer = own_packer();
    {
      std::lock_guard lock(mutex_);
      if (!failure_) {
        auto job = std::make_shared<Job>();
        job->screen = &screen;  // finish() below returns only once it is written
        job->index = index;
        job->order = submitted_++;
        queue_.push_back(std::move(job));
      }
    }
    changed_.notify_all();
    finish(packer);
  }

  // Every snapshot on disk, the calling thread helping; the first failure thrown.
  void finish() { finish(own_packer()); }

 private:
  // Packing a screen takes about a millisecond on one thread; the snapshots
  // of the short displays and the end come in bursts of up to five.
  static constexpr std::size_t kWriterThreads = 6;
  // No new snapshot starts while this many are being written.
  static constexpr std::uint64_t kMaxSnapshotsInFlight = 8;
  // The run's last snapshot comes on top of those (and is waited for).
  static constexpr std::uint64_t kReadySlots = 2 * kMaxSnapshotsInFlight;
  // Screen copies made ahead: the end of a run has about this many snapshots
  // in flight at once.
  static constexpr std::size_t kSpareScreens = 4;
  // Strips a writer takes at once.
  static constexpr int kStripsPerClaim = 4;

  struct Job {
    const Screen* screen = nullptr;
    std::unique_ptr<Screen> copy;  // what screen points to, for a background snapshot
    int index = 0;
    std::uint64_t order = 0;  // submission number
    int next_strip = 0;       // the first strip nobody has taken
    int strips_packed = 0;
    PackedScreen strips;
    std::exception_ptr failure;  // of packing
  };

  void finish(StripPacker& packer) {
    std::unique_lock lock(mutex_);
    work(packer, lock, [this] { return committed_ == submitted_; });
    if (failure_) std::rethrow_exception(failure_);
  }

  StripPacker& own_packer() {
    if (!own_packer_) own_packer_.emplace();
    return *own_packer_;
  }

  // Makes the other writers (and owns them), then writes too. Making a
  // thread takes a good part of a millisecond here, and no lock is held
  // meanwhile, so the program thread never waits for it.
  void first_writer() {
    std::vector<std::thread> others;
    // Screens to copy into, their pages faulted in here (a fault costs
    // microseconds here) rather than on the program thread at its waits.
    const auto add_spare = [this] {
      try {
        auto spare = std::make_unique<Screen>();
        std::lock_guard lock(mutex_);
        spare_.push_back(std::move(spare));
      } catch (const std::bad_alloc&) {
        // Made when needed.
      }
    };
    add_spare();
    try {
      while (others.size() + 1 < kWriterThreads) {
        {
          std::lock_guard lock(mutex_);
          if (stopping_) break;
        }
        others.emplace_back([this] { writer(); });
      }
    } catch (...) {
      // No room for more threads: the writers there are go on.
    }
    for (std::size_t i = 1; i < kSpareScreens; ++i) add_spare();
    writer();
    for (std::thread& thread : others) thread.join();
  }

  void writer() {
    std::optional<StripPacker> packer;
    try {
      packer.emplace();
    } catch (...) {
      return;  // the others, and the program thread when it waits, do the work
    }
    std::unique_lock lock(mutex_);
    work(*packer, lock, [this] { return stopping_; });
  }

  // Packs strips of the queued snapshots, oldest first, until nothing is
  // queued and done() holds. With the lock held; it is let go while working.
  template <class Done>
  void work(StripPacker& packer, std::unique_lock<std::mutex>& lock, Done&& done) {
    for (;;) {
      changed_.wait(lock, [&] { return !queue_.empty() || done(); });
      if (queue_.empty()) return;
      // A few strips at a time: handing the lock from thread to thread is
      // slow here, and taken for every strip it set the pace.
      const std::shared_ptr<Job> job = queue_.front();
      const int first = job->next_strip;
      const int end = std::min(kStrips, first + kStripsPerClaim);
      job->next_strip = end;
      if (end == kStrips) queue_.pop_front();
      const bool failed = job->failure != nullptr;
      lock.unlock();
      std::exception_ptr failure;
      for (int strip = first; strip < end && !failed && !failure; ++strip) {
        try {
          // Each strip's slot is this thread's alone until the count below says it is done.
          job->strips[static_cast<std::size_t>(strip)] = packed_strip(*job->screen, strip, packer, cache_);
        } catch (...) {
          failure = std::current_exception();
        }
      }
      lock.lock();
      if (failure && !job->failure) job->failure = failure;
      job->strips_packed += end - first;
      if (job->strips_packed < kStrips) continue;
      ready_[job->order % kReadySlots] = job;
      write_in_turn(lock);
    }
  }

  // Writes the packed snapshots, while the next in order is packed: each
  // one's files are written and named before the next one's are begun, so
  // that a folder that fills up stops the run at the first snapshot that no
  // longer fits. After a failure they are dropped. With the lock held; it is
  // let go while writing, and only the thread that took the next one writes.
  void write_in_turn(std::unique_lock<std::mutex>& lock) {
    for (;;) {
      std::shared_ptr<Job>& next = ready_[committed_ % kReadySlots];
      if (!next || next->order != committed_) break;
      const std::shared_ptr<Job> job = std::move(next);
      next.reset();
      const bool drop = failure_ != nullptr;
      lock.unlock();
      std::exception_ptr failure = job->failure;
      if (!drop && !failure) {
        try {
          write_snapshot_files(png_file(job->strips), *job->screen, *folder_, job->index);
        } catch (...) {
          failure = std::current_exception();
        }
      }
      job->strips = {};
      lock.lock();
      if (!drop && failure && !failure_) failure_ = failure;
      try {
        if (job->copy) spare_.push_back(std::move(job->copy));
      } catch (const std::bad_alloc&) {
        // The copy goes; a new one is made when needed.
      }
      ++committed_;
      changed_.notify_all();
    }
  }

  std::shared_ptr<const SnapshotFolder> folder_;
  StripCache cache_;
  std::optional<StripPacker> own_packer_;  // the program thread's
  std::mutex mutex_;
  std::condition_variable changed_;        // queue, commits, failure or stopping
  std::deque<std::shared_ptr<Job>> queue_;  // snapshots with strips nobody has taken
  // Packed and not yet written, at their order's slot: a fixed table, so that
  // handing a packed snapshot on never needs memory.
  std::array<std::shared_ptr<Job>, kReadySlots> ready_;
  std::vector<std::unique_ptr<Screen>> spare_;
  std::thread first_;  // which owns the other writers
  std::uint64_t submitted_ = 0;
  std::uint64_t committed_ = 0;  // snapshots done with, named or dropped, in order
  std::exception_ptr failure_;
  bool stopping_ = false;
};


SnapshotWriter::SnapshotWriter(std::shared_ptr<const SnapshotFolder> folder)
    : impl_(std::make_unique<Impl>(std::move(folder))) {}
SnapshotWriter::~SnapshotWriter() = default;
void SnapshotWriter::submit(const Screen& screen, int index) { impl_->submit(screen, index); }
void SnapshotWriter::finish_with(const Screen& screen, int index) { impl_->finish_with(screen, index); }
void SnapshotWriter::finish() { impl_->finish(); }

}  // namespace tirvanox
