// The end signals (SIGINT, SIGTERM, SIGHUP) while snapshot files are written:
// held back until the snapshot being written is all in place, for
// kLongestHold_ms at most.
//
// A signal held that long ends the run anyway, after removing the files the
// unfinished snapshot had made.
#pragma once

namespace tirvanox {

inline constexpr long kLongestHold_ms = 1000;

// A snapshot being written: end signals wait while one exists (the first one
// installs the handlers; signals found ignored or handled elsewhere are left
// alone). Made after an end signal came, it does not return: the run ends.
class EndSignalHold {
 public:
  EndSignalHold();
  ~EndSignalHold();
  EndSignalHold(const EndSignalHold&) = delete;
  EndSignalHold& operator=(const EndSignalHold&) = delete;
};

// Whether an end signal came during a write and waits for the writes to end.
bool end_signal_held();

// Files an unfinished write has made, removed if a held signal ends the run
// before the write does. A slot holds a folder descriptor and a name inside
// it (at most kMaxNameLength characters); the names stay valid while listed.
inline constexpr int kMaxNameLength = 47;
class UnfinishedFiles {
 public:
  // Lists the name (a slot of a small fixed table); -1 when all are taken,
  // and then the file is not removed at such an end.
  static int add(int folder_fd, const char* name);
  static void rename(int slot, const char* name);
  static void remove(int slot);
};

}  // namespace tirvanox
