// Other prediction markets as reference prices: PredictIt and Manifold.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "feeds/records.hpp"

namespace zv::feeds::polling {

// The wait added after a 429: 1, 3, 7, 15, 31, then 60 s.
double predictit_backoff(double current_secs);

struct PredictItValues {
  double price = 0.0, bid = 0.0, ask = 0.0;
};
// The chosen contract's values, or empty for an unusable body.
std::optional<PredictItValues> read_predictit(std::string_view body, std::optional<std::uint64_t> contract_id);

// Lower-case letters, digits and "-", not empty.
bool manifold_slug_ok(std::string_view slug);
// (probability, volume), or empty for an unusable body.
std::optional<std::pair<double, double>> read_manifold(std::string_view body);

}  // namespace zv::feeds::polling
