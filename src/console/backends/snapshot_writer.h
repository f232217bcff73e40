// Snapshots written in the background, strictly in order, by a few threads of
// their own that pack the images strip by strip. The files themselves are
// snapshot_files.h.
#pragma once

#include <memory>

namespace tirvanox {

class SnapshotFolder;
struct Screen;

// The writers of one snapshot folder. After a failure the later snapshots
// are dropped, so the folder holds the snapshots up to some number, each one
// whole; the first failure is thrown (std::runtime_error) by a later submit
// and by every finish.
class SnapshotWriter {
 public:
  // The first writer thread is made at once, while the program starts up.
  explicit SnapshotWriter(std::shared_ptr<const SnapshotFolder> folder);
  ~SnapshotWriter();
  SnapshotWriter(const SnapshotWriter&) = delete;
  SnapshotWriter& operator=(const SnapshotWriter&) = delete;

  // Snapshot number index of the screen as it is now, written in the background.
  void submit(const Screen& screen, int index);
  // The run's last snapshot, packed with the calling thread's help; then as finish().
  void finish_with(const Screen& screen, int index);
  // Returns once every snapshot is on disk, the calling thread helping.
  void finish();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tirvanox
