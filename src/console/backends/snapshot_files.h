// A snapshot's three files: the formats of NNN.txt and NNN.attr, and the
// writing of NNN.png, NNN.attr and NNN.txt under temporary names, renamed in
// that order once all three are complete.
//
// The end signals are held back meanwhile (end_signals.h). NNN.txt comes
// last: a snapshot whose NNN.txt is there is whole. The folder and its files'
// names are snapshot_folder.h, packing the image snapshot_png.h, writing in
// the background snapshot_writer.h.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tirvanox {

class SnapshotFolder;
struct Screen;

// The text files of a snapshot: 30 lines, each ended by "\n" (the last one
// too), trailing blanks (or dots) removed.
std::string snapshot_text(const Screen& screen);        // NNN.txt
std::string snapshot_attributes(const Screen& screen);  // NNN.attr
// Writes the snapshot's three files, whole or not at all; throws
// std::runtime_error with a one-line reason on failure.
void write_snapshot_files(const std::vector<unsigned char>& png, const Screen& screen, const SnapshotFolder& folder,
                          int index);
// The same, the image made here, into a folder opened for this one snapshot
// (not locked: for tests and benchmarks).
void write_snapshot(const Screen& screen, const std::filesystem::path& folder, int index);

}  // namespace tirvanox
