// The backend without a display: keys come from a key script, snapshots of the
// screen go to a folder. What tests and batch runs use. The script's grammar
// is key_script.h, the snapshot files snapshot_files.h.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "console/backends/backend.h"
#include "console/backends/key_script.h"
#include "console/backends/snapshot_files.h"

namespace tirvanox {

class SnapshotFolder;
class SnapshotWriter;

class HeadlessBackend : public Backend {
 public:
  // snapshot_folder empty: no snapshots.
  // Snapshots are written in the background; restore() and program_ends()
  // return once all are on disk and throw std::runtime_error for the first
  // that failed (a failure may also show at a later wait).
  // The script's keys are read as the run needs them.
  HeadlessBackend(KeyScriptReader script, std::unique_ptr<SnapshotFolder> snapshot_folder);
  // The same with the keys given whole, the folder opened (and locked) here:
  // throws SnapshotFolderError when it cannot be.
  HeadlessBackend(std::vector<ScriptKey> keys, std::optional<std::filesystem::path> snapshot_folder);
  ~HeadlessBackend() override;
  HeadlessBackend(HeadlessBackend&&) noexcept;

  void screen_changed(const Screen& screen) override;
  void wait_begins(WaitKind kind, const Screen& screen) override;
  void poll(KeyQueue& queue) override;
  void wait_for_key(KeyQueue& queue, const Screen& screen) override;
  void text_cursor(bool visible, int row, int column) override;
  void bell() override;
  void program_ends(const Screen& screen) override;
  void restore() override;
  // Only snapshots look at the image: without a folder nobody does.
  bool image_seen() const override { return writer_ != nullptr; }

  // Snapshots taken so far (all written once restore() has returned).
  int snapshots_written() const { return writer_ ? next_snapshot_ : 0; }

 private:
  void snapshot(const Screen& screen);
  // The run's last snapshot, then every one on disk.
  void last_snapshot(const Screen& screen);
  void finish_snapshots();
  // The key after the one delivered: from the reader, or the next of keys_.
  void take_next_key();
  std::optional<KeyScriptReader> reader_;
  std::vector<ScriptKey> keys_;
  std::size_t next_key_ = 0;
  std::optional<ScriptKey> pending_;  // the next key to deliver; none when the script is done
  long polls_since_delivery_ = 0;
  std::unique_ptr<SnapshotWriter> writer_;
  // The number the next snapshot has (or would have, without a folder).
  int next_snapshot_ = 0;
};

}  // namespace tirvanox
