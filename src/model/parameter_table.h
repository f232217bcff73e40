// The eleven parameters, one row each: menu number, command-line name, menu
// label, member, default, entry rule, unit, menu place and value format.
//
// The menu, the defaults, the entry rules and the command line all read this
// table; nothing else describes the parameters.
#pragma once

#include <span>
#include <string_view>

#include "model/model_state.h"

namespace tirvanox {

// Where the menu draws an item: the label at label_column (a tab: past that
// column the cursor moves to the next row first), the value at value_column,
// or right after the label when value_column is 0.
struct MenuPlace {
  int label_column = 0;
  int value_column = 0;
};

struct ParameterRow {
  int number = 0;                         // menu item, 1..11, in table order
  std::string_view name;                  // the command-line name
  std::string_view label;                 // exactly as the menu prints it
  double Parameters::*member = nullptr;   // where the value is stored
  double default_value = 0;
  // The entry rule: the value stored for a typed value. Every rule clamps (a
  // value past a bound is stored as the bound); some first drop the fraction.
  double (*entry_rule)(double typed) = nullptr;
  std::string_view rule_text;             // the stored range in words, e.g. "at least 2"
  std::string_view unit;                  // empty for a count or a pure number
  MenuPlace menu_place;
  std::string_view menu_format;           // a format for the value, empty for free format

  double value_in(const Parameters& parameters) const { return parameters.*member; }
  // Stores the typed value as its entry rule says.
  void enter(Parameters& parameters, double typed) const { parameters.*member = entry_rule(typed); }
  void store_default(Parameters& parameters) const { parameters.*member = default_value; }

  double value_in(const ModelState& state) const { return value_in(state.parameters); }
  void enter(ModelState& state, double typed) const { enter(state.parameters, typed); }
};

// The rows in menu order.
std::span<const ParameterRow> parameter_table();

// The row of a command-line name ("disk_type") or a menu number written in
// decimal ("9"); nullptr if there is none.
const ParameterRow* find_parameter(std::string_view name_or_menu_number);

// The row of menu item `number`; nullptr for any other number.
const ParameterRow* parameter_row(int number);

}  // namespace tirvanox
