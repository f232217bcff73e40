// The fixture of the display tests that draw one screen: a console on the
// headless backend in graphics mode, and the default model state with the
// built-in tables read and the derived lengths formed.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "console/arith.h"
#include "console/backends/headless.h"
#include "console/screen.h"
#include "model/builtin_tables.h"
#include "model/model_state.h"

namespace tirvanox::test_support {

class DefaultStateScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_faults();
    read_builtin_tables(state.results);
    load_defaults(state);
    compute_derived_lengths(state.parameters, state.lengths);
    console.set_screen_mode(12);
  }

  HeadlessBackend backend{{}, std::nullopt};
  Console console{backend};
  ModelState state;
};

}  // namespace tirvanox::test_support
