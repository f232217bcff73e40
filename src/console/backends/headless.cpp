// The display-less backend: a key script plays the user, snapshots record the
// screen at every wait. The grammar is key_script.h, the files
// snapshot_files.h, the background writing snapshot_writer.h.
#include "console/backends/headless.h"

#include <iostream>
#include <utility>

#include "console/arith.h"
#include "console/backends/snapshot_writer.h"
#include "console/exit_status.h"
#include "console/keyboard.h"
#include "console/runtime_error.h"
#include "console/screen.h"

namespace tirvanox {

HeadlessBackend::HeadlessBackend(std::vector<ScriptKey> keys, std::optional<std::filesystem::path> snapshot_folder)
    : keys_(std::move(keys)) {
  if (snapshot_folder) writer_ = std::make_unique<SnapshotWriter>(std::move(*snapshot_folder));
}

HeadlessBackend::~HeadlessBackend() = default;
HeadlessBackend::HeadlessBackend(HeadlessBackend&&) noexcept = default;

void HeadlessBackend::screen_changed(const Screen&) {}

void HeadlessBackend::wait_begins(WaitKind, const Screen& screen) {
  PreservedFaultFlags keep;
  snapshot(screen);
}

void HeadlessBackend::poll(KeyQueue& queue) {
  // Polled once per ring: the usual path is a few integer comparisons, which
  // cannot touch the fault flags, so only a delivery pays for keeping them
  // (saving and restoring them costs more than ten such polls).
  if (next_key_ >= keys_.size() || keys_[next_key_].polls_before == 0) return;
  if (++polls_since_delivery_ < keys_[next_key_].polls_before) return;
  PreservedFaultFlags keep;
  queue.push(keys_[next_key_++].key);
  polls_since_delivery_ = 0;
}

void HeadlessBackend::wait_for_key(KeyQueue& queue, const Screen& screen) {
  PreservedFaultFlags keep;
  if (next_key_ < keys_.size()) {
    queue.push(keys_[next_key_++].key);
    polls_since_delivery_ = 0;
    return;
  }
  last_snapshot(screen);
  std::cerr << "key script ran out\n";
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
  if (!writer_) return;
  writer_->submit(screen, next_snapshot_);
  ++next_snapshot_;
}

void HeadlessBackend::last_snapshot(const Screen& screen) {
  if (!writer_) return;
  writer_->finish_with(screen, next_snapshot_);
  ++next_snapshot_;
}

void HeadlessBackend::finish_snapshots() {
  if (writer_) writer_->finish();
}

}  // namespace tirvanox
