// The stop a caller of run_model asks for (the Python module's Ctrl+C): it
// ends the run at a poll as Esc does, and a stop never asked for changes
// nothing.
#include <gtest/gtest.h>

#include "batch/export.h"
#include "batch/model_run.h"

namespace tirvanox {
namespace {

TEST(ModelRunStop, EndsTheRunAtAPollAndOnlyWhenAsked) {
  const ModelState parameters = startup_state();
  const RunResult plain = run_model(parameters, 1);
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain.stopped);

  ModelRunOptions never;
  int asked = 0;
  never.stop = [&] {
    ++asked;
    return false;
  };
  const RunResult unstopped = run_model(parameters, 1, never);
  EXPECT_GT(asked, 1000) << "the stop is asked at every ring's poll";
  EXPECT_FALSE(unstopped.stopped);
  EXPECT_EQ(export_csv(unstopped), export_csv(plain));

  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    ModelRunOptions soon;
    int polls = 0;
    soon.stop = [&] { return ++polls >= 3000; };
    const RunResult stopped = run_model(parameters, threads, soon);
    EXPECT_TRUE(stopped.stopped);
    EXPECT_TRUE(stopped.ok());
    EXPECT_EQ(polls, 3000) << "asked no more once it said stop";
    EXPECT_LT(stopped.grid.cells_integrated, plain.grid.cells_integrated);
  }
}

}  // namespace
}  // namespace tirvanox
