// What text output and line drawing cost on the headless console: a table
// row of tabs and numbers, a line end that scrolls the window, a line
// across the screen, and a snapshot of a full screen written to disk.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "console/backends/headless.h"
#include "console/backends/snapshot_png.h"
#include "console/line_draw.h"
#include "console/screen.h"

namespace {

std::unique_ptr<tirvanox::Console> graphics_console(tirvanox::HeadlessBackend& backend) {
  auto console = std::make_unique<tirvanox::Console>(backend);
  console->set_screen_mode(12);
  return console;
}

void BM_TableRow(benchmark::State& state) {
  tirvanox::HeadlessBackend backend({}, std::nullopt);
  auto console = graphics_console(backend);
  for (auto _ : state) {
    console->move_cursor(10, 1);
    console->print_number(25000.0);
    console->tab_to(12);
    console->begin_format("##.####^^^^^");
    console->print_number(1.2345678e41);
    console->end_statement();
    console->next_zone();
    console->print_text("km/s");
    console->end_line();
  }
}
BENCHMARK(BM_TableRow);

void BM_LineEndThatScrolls(benchmark::State& state) {
  tirvanox::HeadlessBackend backend({}, std::nullopt);
  auto console = graphics_console(backend);
  console->move_cursor(29, 1);
  for (auto _ : state) console->line_end();
}
BENCHMARK(BM_LineEndThatScrolls);

void BM_DiagonalLine(benchmark::State& state) {
  tirvanox::HeadlessBackend backend({}, std::nullopt);
  auto console = graphics_console(backend);
  for (auto _ : state) tirvanox::draw_line(*console, 0.f, 0.f, 639.f, 479.f);
}
BENCHMARK(BM_DiagonalLine);

// A screen like the graph's: text on every row and lines across it.
std::unique_ptr<tirvanox::Console> busy_console(tirvanox::HeadlessBackend& backend) {
  auto console = graphics_console(backend);
  for (int row = 1; row <= 28; ++row) {
    console->move_cursor(row, 1);
    console->print_number(row * 2500.0);
    console->tab_to(20);
    console->print_number(row * 12.345);
  }
  for (int i = 0; i < 60; ++i) {
    tirvanox::draw_line(*console, 40.f, 440.f - 6.f * static_cast<float>(i), 600.f, 40.f + 6.f * static_cast<float>(i));
  }
  return console;
}

// Packing every strip of that screen into a PNG on one thread, none of them
// known before (a fresh cache), and then again with all of them known.
void BM_PackScreen(benchmark::State& state) {
  tirvanox::HeadlessBackend backend({}, std::nullopt);
  auto console = busy_console(backend);
  tirvanox::StripPacker packer;
  const bool known = state.range(0) != 0;
  tirvanox::StripCache warm;
  if (known) tirvanox::encode_png(console->screen(), packer, warm);
  for (auto _ : state) {
    tirvanox::StripCache fresh;
    benchmark::DoNotOptimize(tirvanox::encode_png(console->screen(), packer, known ? warm : fresh));
  }
}
BENCHMARK(BM_PackScreen)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The whole snapshot of it, packed from nothing and its three files written.
void BM_Snapshot(benchmark::State& state) {
  tirvanox::HeadlessBackend backend({}, std::nullopt);
  auto console = busy_console(backend);
  char folder_template[] = "/tmp/tirvanox-snapshot-bench-XXXXXX";
  const char* folder = mkdtemp(folder_template);
  if (folder == nullptr) {
    state.SkipWithError("cannot make a temporary folder");
    return;
  }
  for (auto _ : state) tirvanox::write_snapshot(console->screen(), folder, 0);
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMicrosecond);

}  // namespace
