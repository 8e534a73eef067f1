// Rules shared by the two in-process venues (paper and the book simulator).
#pragma once

#include <optional>
#include <string_view>

#include "core/records.hpp"

namespace zv {

// Refuses a non-finite or negative new price and a non-finite or non-positive
// new size with the venue's order errors ("<venue> amend: invalid price {}").
void check_amend_values(std::string_view venue, std::optional<double> new_price, std::optional<double> new_size);

// Amends an open order in place. A new size below what has filled is refused;
// a new size equal to it completes the order (Filled), so it cannot later
// produce an empty fill.
void amend_in_place(std::string_view venue, Order& order, std::optional<double> new_price,
                    std::optional<double> new_size);

}  // namespace zv
