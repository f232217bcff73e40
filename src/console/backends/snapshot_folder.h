// The folder a run's snapshots go to, and the only way files are made in it:
// opened once and locked by the run, every file made relative to it under an
// unpredictable temporary name, exclusively and never through a link.
//
// Made relative to the open folder, files go where the run began even if the
// folder is renamed or replaced meanwhile. The lock (flock on the folder
// itself: nothing is left behind, and the lock goes with the process however
// it ends) refuses a second run into the folder. Nothing planted in the
// folder (a link, a FIFO, a device) is opened or written through; the
// temporaries a killed run leaves are removed by the next run into it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace tirvanox {

// A snapshot folder that cannot be used; what() is the one-line reason.
struct SnapshotFolderError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The system calls that make snapshot files: the real ones, or a test's that
// fail where it says.
struct FileCalls {
  int (*open_at)(int folder_fd, const char* name, int flags, mode_t mode);
  ssize_t (*write)(int fd, const void* data, size_t size);
  int (*rename_at)(int from_folder_fd, const char* from, int to_folder_fd, const char* to);
};
const FileCalls& file_calls();
// Puts calls in place for a test; gives the ones they replace.
FileCalls replace_file_calls(const FileCalls& calls);

// Whether a name is that of a snapshot file (NNN.png, NNN.txt, NNN.attr, NNN
// three digits or more), and that of this program's temporary files.
bool is_snapshot_file_name(const std::string& name);
bool is_temporary_file_name(const std::string& name);

enum class FolderLock { take, none };

class SnapshotFolder {
 public:
  // Opens the folder; with FolderLock::take, locks it and removes the
  // temporary files a killed run left. Throws SnapshotFolderError: the folder
  // does not exist, cannot be opened, or another run holds it.
  explicit SnapshotFolder(const std::filesystem::path& path, FolderLock lock = FolderLock::take);
  ~SnapshotFolder();
  SnapshotFolder(const SnapshotFolder&) = delete;
  SnapshotFolder& operator=(const SnapshotFolder&) = delete;

  // Before a run: a folder holding snapshot files is refused unless
  // overwrite is set, which removes them (and nothing else) first; then a
  // file is made and removed again, to show the folder takes one. Throws
  // SnapshotFolderError.
  void prepare_for_run(bool overwrite) const;

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

  // A new empty file under an unpredictable temporary name, open for
  // writing; name receives it. Returns the descriptor, or -1 with errno set.
  int create_temporary(std::string& name) const;

 private:
  void remove_leftover_temporaries() const;
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace tirvanox
