// Choosing the connector by the configuration's broker type.
#pragma once

#include "brevalto/broker.hpp"
#include "brevalto/config.hpp"

namespace brevalto::tui {

Result<Connection> connect_broker(const Config& config);

}  // namespace brevalto::tui
