// Treasury yields from FRED: one request per series, condensed into one
// snapshot (primary yield, first and last of the curve, spread in bp).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "feeds/records.hpp"

namespace zv::feeds::polling {

// The observations URL of one series; the series id and key are encoded.
std::string treasury_series_url(std::string_view base, std::string_view series_id, std::string_view api_key);

// The newest observation's value in percent, or empty when unusable.
std::optional<double> treasury_observation(std::string_view body);

// The snapshot from the retrieved (series id, percent) pairs, in list order;
// the price and the source name the primary series when it was retrieved,
// else the first retrieved series (labelled as that series, never as the
// primary). Empty when nothing was retrieved.
std::optional<FeedSnapshot> treasury_snapshot(const std::vector<std::pair<std::string, double>>& values,
                                              const std::string& primary_series);

}  // namespace zv::feeds::polling
