// IBKR Client Portal market-data snapshots for a list of conids.
#pragma once

#include <string_view>

#include <boost/json/value.hpp>

namespace zv::feeds::polling {

// Digits only, not empty.
bool ibkr_conid_ok(std::string_view conid);

// A field of one answer element as a number: JSON numbers as they are,
// texts after their "C"/"H"/"c"/"h" markers are dropped; 0.0 for anything
// unusable or not finite.
double ibkr_field_number(const boost::json::value& element, std::string_view key);

}  // namespace zv::feeds::polling
