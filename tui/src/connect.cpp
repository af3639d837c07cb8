// The connect function of each broker type.
#include "connect.hpp"

#include "brevalto/dxtrade/connect.hpp"

namespace brevalto::tui {

Result<Connection> connect_broker(const Config& config) {
    if (config.broker.broker_type == BrokerType::Ibkr) {
        return fail(Error::config("the IBKR connector is not available in this build yet"));
    }
    return dxtrade::connect(config.broker, config.account);
}

}  // namespace brevalto::tui
