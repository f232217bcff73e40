// What text output and line drawing cost on the headless console: a table
// row of tabs and numbers, a line end that scrolls the window, and a line
// across the screen.
#include <benchmark/benchmark.h>

#include <memory>

#include "console/backends/headless.h"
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

}  // namespace
