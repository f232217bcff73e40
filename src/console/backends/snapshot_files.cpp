// A snapshot's three files; see snapshot_files.h.
#include "console/backends/snapshot_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "console/backends/end_signals.h"
#include "console/backends/snapshot_folder.h"
#include "console/backends/snapshot_png.h"
#include "console/screen.h"

namespace tirvanox {
namespace {

char hex_digit(int value) { return "0123456789abcdef"[value & 15]; }

// One text file of the grid: for each of the 30 rows, the mark of each of its
// 80 cells, the row's trailing blanks dropped, a line feed after each row.
template <class Mark>
std::string grid_file(const Screen& screen, char blank, Mark&& mark) {
  std::string text;
  text.reserve(static_cast<std::size_t>(kTextRows) * (kTextColumns + 1));
  for (int row = 1; row <= kTextRows; ++row) {
    const std::size_t line_start = text.size();
    for (int column = 1; column <= kTextColumns; ++column) text += mark(screen.cell(row, column));
    const std::size_t kept = text.find_last_not_of(blank);
    text.resize(kept == std::string::npos || kept < line_start ? line_start : kept + 1);
    text += '\n';
  }
  return text;
}

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int error_number) {
  throw std::runtime_error("cannot " + what + " snapshot file " + path.string() + ": " +
                           std::strerror(error_number));
}

// One file of a snapshot: made under a temporary name, then given its own.
struct PendingFile {
  std::string temporary;
  std::string final_name;
  dev_t device = 0;  // of the file made, to know it is still ours
  ino_t inode = 0;
  int unfinished_slot = -1;
  bool renamed = false;
};

// A snapshot's three files, written under temporary names and then renamed
// in a fixed order that ends with NNN.txt: a snapshot whose NNN.txt is there
// is whole. On any failure, and at a held end signal that waits too long,
// the files this snapshot made are removed, and only those.
class PreparedSnapshot {
 public:
  PreparedSnapshot(const SnapshotFolder& folder, int index) : folder_(folder) {
    std::snprintf(number_, sizeof number_, "%03d", index);
  }
  ~PreparedSnapshot() { discard(); }
  PreparedSnapshot(const PreparedSnapshot&) = delete;
  PreparedSnapshot& operator=(const PreparedSnapshot&) = delete;

  void add(const char* extension, const void* data, std::size_t size) {
    PendingFile& file = files_.emplace_back();
    file.final_name = std::string(number_) + extension;
    const int fd = folder_.create_temporary(file.temporary);
    if (fd < 0) fail("create", final_path(file), errno);
    file.unfinished_slot = UnfinishedFiles::add(folder_.fd(), file.temporary.c_str());
    struct stat info {};
    if (::fstat(fd, &info) == 0) {
      file.device = info.st_dev;
      file.inode = info.st_ino;
    }
    // In one write where the system allows (a buffered stream would add a
    // status call and split the data into buffer-sized writes).
    const auto* bytes = static_cast<const unsigned char*>(data);
    int write_error = 0;
    while (size > 0) {
      const ssize_t written = file_calls().write(fd, bytes, size);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        write_error = written < 0 ? errno : EIO;
        break;
      }
      bytes += written;
      size -= static_cast<std::size_t>(written);
    }
    const bool closed = ::close(fd) == 0;
    if (write_error != 0) fail("write", final_path(file), write_error);
    if (!closed) fail("write", final_path(file), errno);
  }

  // Gives the files their names, in the order they were added.
  void commit() {
    for (PendingFile& file : files_) {
      if (file_calls().rename_at(folder_.fd(), file.temporary.c_str(), folder_.fd(), file.final_name.c_str()) != 0) {
        fail("rename", final_path(file), errno);
      }
      file.renamed = true;
      UnfinishedFiles::rename(file.unfinished_slot, file.final_name.c_str());
    }
    for (PendingFile& file : files_) UnfinishedFiles::remove(file.unfinished_slot);
    files_.clear();
  }

 private:
  std::filesystem::path final_path(const PendingFile& file) const { return folder_.path() / file.final_name; }

  // Removes what this snapshot made and still owns: a name that now holds
  // another file (not the one made here) is left alone.
  void discard() {
    for (PendingFile& file : files_) {
      const std::string& name = file.renamed ? file.final_name : file.temporary;
      struct stat info {};
      const bool ours = ::fstatat(folder_.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                        info.st_dev == file.device && info.st_ino == file.inode;
      if (ours) ::unlinkat(folder_.fd(), name.c_str(), 0);
      UnfinishedFiles::remove(file.unfinished_slot);
    }
    files_.clear();
  }

  const SnapshotFolder& folder_;
  char number_[16] = {};
  std::vector<PendingFile> files_;
};

}  // namespace

std::string snapshot_text(const Screen& screen) {
  return grid_file(screen, ' ', [](const Cell& cell) { return cell.written ? cell.character : ' '; });
}

std::string snapshot_attributes(const Screen& screen) {
  return grid_file(screen, '.', [](const Cell& cell) {
    return cell.written && cell.character != ' ' ? hex_digit(cell.colour) : '.';
  });
}

void write_snapshot_files(const std::vector<unsigned char>& png, const Screen& screen, const SnapshotFolder& folder,
                          int index) {
  const std::string text = snapshot_text(screen);
  const std::string attributes = snapshot_attributes(screen);
  const EndSignalHold holding;
  PreparedSnapshot prepared(folder, index);
  prepared.add(".png", png.data(), png.size());
  prepared.add(".attr", attributes.data(), attributes.size());
  prepared.add(".txt", text.data(), text.size());
  prepared.commit();
}

void write_snapshot(const Screen& screen, const std::filesystem::path& folder, int index) {
  StripPacker packer;
  StripCache cache;
  const std::vector<unsigned char> png = encode_png(screen, packer, cache);
  const SnapshotFolder opened(folder, FolderLock::none);
  write_snapshot_files(png, screen, opened, index);
}

}  // namespace tirvanox
