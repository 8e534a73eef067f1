// The venue's order rules that the client applies before an order leaves, so
// an order the venue would refuse is refused here with the rule named: the
// size decimals of each asset (szDecimals), the price grid, the minimum
// order value; and the slippage bound of market orders.
#pragma once

#include <optional>
#include <string_view>

namespace zv::hyperliquid {

// A market order is sent as an IOC limit this far through the mid (as the
// venue's own SDK does): mid x 1.05 for a buy, mid x 0.95 for a sell.
inline constexpr double kMarketSlippage = 0.05;
// The venue refuses orders worth less than this many dollars.
inline constexpr double kMinOrderValue = 10.0;

// A price on the venue's grid: at most five significant figures and at most
// (6 for perpetuals, 8 for spot) - sz_decimals decimals; whole prices are
// always allowed. Nothing when the value rounds to zero or is not finite.
std::optional<double> round_price_to_grid(double price, unsigned sz_decimals, bool spot);

// Checks the order's texts as they will be sent (format_decimal_text) against
// the asset's rules; throws SdkError validation naming the rule, e.g.
// "hyperliquid: size 0.123 has more than 2 decimals allowed for ETH". An
// asset whose size decimals are not known is held to the loosest grid.
void check_order(std::string_view coin, std::string_view price_text, std::string_view size_text,
                 std::optional<unsigned> sz_decimals, bool spot);

}  // namespace zv::hyperliquid
