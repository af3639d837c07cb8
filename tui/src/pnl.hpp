// Realised profit and loss of closing orders, matched first-in first-out against opening fills.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "brevalto/records.hpp"

namespace brevalto::tui {

// `newest_first` is the sorted order list; the result maps an order's handle (chain id, else
// order id) to its realised P&L. Orders of instruments that never had an opening lot get none.
std::map<std::string, double> realised_pnl(const std::vector<Order>& newest_first);

}  // namespace brevalto::tui
