// The backend without a display: keys come from a key script, snapshots of the
// screen go to a folder. What tests and batch runs use. Also owns the key-script
// grammar and the snapshot file formats.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/backends/backend.h"

namespace tirvanox {

// One key of a script; polls_before > 0 means it arrives at that many keyboard
// polls after the previous key was delivered ({Poll N}) or at a wait that
// comes first; 0 means at the next wait.
struct ScriptKey {
  std::string key;  // 1 byte, or 0 + scan code
  long polls_before = 0;
};

struct KeyScriptError {
  std::size_t offset = 0;  // byte offset of the fault in the script
  std::string message;
};

struct KeyScript {
  std::vector<ScriptKey> keys;
  std::optional<KeyScriptError> error;
};

KeyScript parse_key_script(std::string_view bytes);

// The text files of a snapshot: 30 lines, each ended by "\n" (the last one
// too), trailing blanks (or dots) removed.
std::string snapshot_text(const Screen& screen);        // NNN.txt
std::string snapshot_attributes(const Screen& screen);  // NNN.attr
// Writes NNN.png, NNN.txt and NNN.attr atomically (temporary files renamed);
// throws std::runtime_error with a one-line reason on failure.
void write_snapshot(const Screen& screen, const std::filesystem::path& folder, int index);

class SnapshotWriter;

class HeadlessBackend : public Backend {
 public:
  // snapshot_folder empty: no snapshots.
  // Snapshots are written in the background; restore() and program_ends()
  // return once all are on disk and throw std::runtime_error for the first
  // that failed (a failure may also show at a later wait).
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

  // Snapshots taken so far (all written once restore() has returned).
  int snapshots_written() const { return next_snapshot_; }

 private:
  void snapshot(const Screen& screen);
  // The run's last snapshot, then every one on disk.
  void last_snapshot(const Screen& screen);
  void finish_snapshots();
  std::vector<ScriptKey> keys_;
  std::size_t next_key_ = 0;
  long polls_since_delivery_ = 0;
  std::unique_ptr<SnapshotWriter> writer_;
  int next_snapshot_ = 0;
};

}  // namespace tirvanox
