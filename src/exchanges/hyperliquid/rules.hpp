// The venue's order rules that the client applies before an order leaves:
// the price grid of each asset.
#pragma once

#include <optional>

namespace zv::hyperliquid {

// A price on the venue's grid: at most five significant figures and at most
// (6 for perpetuals, 8 for spot) - sz_decimals decimals; whole prices are
// always allowed. Nothing when the value rounds to zero or is not finite.
std::optional<double> round_price_to_grid(double price, unsigned sz_decimals, bool spot);

}  // namespace zv::hyperliquid
