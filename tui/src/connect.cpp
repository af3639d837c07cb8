// The connect function of each broker type.
#include "connect.hpp"

#include "brevalto/dxtrade/connect.hpp"
#include "brevalto/ibkr/connect.hpp"

namespace brevalto::tui {

Result<Connection> connect_broker(const Config& config) {
    if (config.broker.broker_type == BrokerType::Ibkr) {
        return ibkr::connect(config.broker, config.account);
    }
    return dxtrade::connect(config.broker, config.account);
}

}  // namespace brevalto::tui
