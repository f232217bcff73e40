// A snapshot's three files: the formats of NNN.txt and NNN.attr, and the
// writing of NNN.png, NNN.txt and NNN.attr under temporary names renamed once
// all three are complete, with the end signals held back meanwhile. Packing
// the image is snapshot_png.h; writing in the background is snapshot_writer.h.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tirvanox {

struct Screen;

// The text files of a snapshot: 30 lines, each ended by "\n" (the last one
// too), trailing blanks (or dots) removed.
std::string snapshot_text(const Screen& screen);        // NNN.txt
std::string snapshot_attributes(const Screen& screen);  // NNN.attr
// Writes NNN.png, NNN.txt and NNN.attr atomically (temporary files renamed);
// throws std::runtime_error with a one-line reason on failure.
void write_snapshot(const Screen& screen, const std::filesystem::path& folder, int index);
// The same with the image already made.
void write_snapshot_files(const std::vector<unsigned char>& png, const Screen& screen,
                          const std::filesystem::path& folder, int index);

// Whether an end signal came during a write and waits for the writes to end.
bool end_signal_held();

}  // namespace tirvanox
