// The display-less backend: a key script plays the user, snapshots record the
// screen at every wait. The grammar is key_script.h, the files
// snapshot_files.h, the background writing snapshot_writer.h.
#include "console/backends/headless.h"

#include <cstdio>
#include <iostream>
#include <utility>

#include "console/arith.h"
#include "console/backends/snapshot_folder.h"
#include "console/backends/snapshot_writer.h"
#include "console/exit_status.h"
#include "console/keyboard.h"
#include "console/runtime_error.h"
#include "console/screen.h"

namespace tirvanox {

HeadlessBackend::HeadlessBackend(KeyScriptReader script, std::unique_ptr<SnapshotFolder> snapshot_folder)
    : reader_(std::move(script)) {
  if (snapshot_folder) writer_ = std::make_unique<SnapshotWriter>(std::move(snapshot_folder));
  take_next_key();
}

HeadlessBackend::HeadlessBackend(std::vector<ScriptKey> keys, std::optional<std::filesystem::path> snapshot_folder)
    : keys_(std::move(keys)) {
  if (snapshot_folder) writer_ = std::make_unique<SnapshotWriter>(std::make_shared<SnapshotFolder>(*snapshot_folder));
  take_next_key();
}

HeadlessBackend::~HeadlessBackend() = default;
HeadlessBackend::HeadlessBackend(HeadlessBackend&&) noexcept = default;

void HeadlessBackend::take_next_key() {
  if (reader_) {
    pending_ = reader_->next();
  } else if (next_key_ < keys_.size()) {
    pending_ = std::move(keys_[next_key_++]);
  } else {
    pending_.reset();
  }
}

void HeadlessBackend::screen_changed(const Screen&) {}

void HeadlessBackend::wait_begins(WaitKind, const Screen& screen) {
  PreservedFaultFlags keep;
  snapshot(screen);
}

void HeadlessBackend::poll(KeyQueue& queue) {
  // Polled once per ring: the usual path is a few integer comparisons, which
  // cannot touch the fault flags, so only a delivery pays for keeping them
  // (saving and restoring them costs more than ten such polls).
  if (!pending_ || pending_->polls_before == 0) return;
  if (++polls_since_delivery_ < pending_->polls_before) return;
  PreservedFaultFlags keep;
  queue.push(std::move(pending_->key));
  take_next_key();
  polls_since_delivery_ = 0;
}

void HeadlessBackend::wait_for_key(KeyQueue& queue, const Screen& screen) {
  PreservedFaultFlags keep;
  if (pending_) {
    queue.push(std::move(pending_->key));
    take_next_key();
    polls_since_delivery_ = 0;
    return;
  }
  char number[16];
  std::snprintf(number, sizeof number, "%03d", next_snapshot_);
  const bool snapshots = writer_ != nullptr;
  last_snapshot(screen);
  std::cerr << "tirvanox: key script ran out at " << (snapshots ? "snapshot " : "wait ") << number << '\n';
  throw ProgramExit{exit_status::kScriptRanOut};
}

void HeadlessBackend::text_cursor(bool, int, int) {}

void HeadlessBackend::bell() {}

void HeadlessBackend::program_ends(const Screen& screen) {
  PreservedFaultFlags keep;
  last_snapshot(screen);
}

void HeadlessBackend::restore() { finish_snapshots(); }

void HeadlessBackend::snapshot(const Screen& screen) {
  if (writer_) writer_->submit(screen, next_snapshot_);
  ++next_snapshot_;
}

void HeadlessBackend::last_snapshot(const Screen& screen) {
  if (writer_) writer_->finish_with(screen, next_snapshot_);
  ++next_snapshot_;
}

void HeadlessBackend::finish_snapshots() {
  if (writer_) writer_->finish();
}

}  // namespace tirvanox
