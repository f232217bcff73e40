// The title beside the screen: activity, waits, the return to computing, notes.
#include "console/backends/front_end_title.h"

#include <gtest/gtest.h>

namespace tirvanox {
namespace {

TEST(FrontEndTitle, WaitsHidePendingActivityUntilComputingResumes) {
  FrontEndTitle title;
  EXPECT_EQ(title.shown(), "tirvanox");
  EXPECT_EQ(title.wait_begins(WaitKind::line_input), "tirvanox - waiting for your entry");
  EXPECT_EQ(title.computing(), "tirvanox");
  EXPECT_EQ(title.activity("calibration at 25000 ly"), "tirvanox - calibration at 25000 ly");
  // The calibration prompt inside the run: the title says it waits.
  EXPECT_EQ(title.wait_begins(WaitKind::line_input), "tirvanox - waiting for your entry");
  EXPECT_EQ(title.computing(), "tirvanox - calibration at 25000 ly");
  EXPECT_EQ(title.computing(), std::nullopt);  // nothing new: nothing to show
  EXPECT_EQ(title.activity("distance 5000 ly"), "tirvanox - distance 5000 ly");
  EXPECT_EQ(title.activity(""), "tirvanox");
  EXPECT_EQ(title.wait_begins(WaitKind::any_key), "tirvanox - waiting for a key (next display)");
  EXPECT_EQ(title.wait_begins(WaitKind::any_key), std::nullopt);
  EXPECT_EQ(title.wait_begins(WaitKind::error_report), "tirvanox - error: waiting for a key to end");
}

TEST(FrontEndTitle, NoteStaysUntilTheTitleChanges) {
  FrontEndTitle title;
  (void)title.wait_begins(WaitKind::line_input);
  EXPECT_EQ(title.note("saved tirvanox-000.png and .txt"), "tirvanox - saved tirvanox-000.png and .txt");
  EXPECT_EQ(title.computing(), "tirvanox");
}

}  // namespace
}  // namespace tirvanox
