// The JSON-path feed's reading of one answer.
#pragma once

#include <string>

#include <boost/json/value.hpp>

#include "feeds/config.hpp"
#include "feeds/polling/json_path.hpp"

namespace zv::feeds::polling {

struct PathValues {
  double price = 0.0, bid = 0.0, ask = 0.0, volume = 0.0;
  // Set when a value is missing: the price (by its path or the default
  // member), or any value whose path was given. Nothing is written then.
  std::string error;
};

PathValues read_path_values(const boost::json::value& doc, const feedcfg::RESTJsonPath& cfg);

}  // namespace zv::feeds::polling
