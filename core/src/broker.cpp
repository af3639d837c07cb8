// The live-account guard.
#include "brevalto/broker.hpp"

namespace brevalto {

// Passes when live trading is allowed or the account is known to be paper; no account or an unset
// paperMoney is refused.
Result<void> check_live_account(const std::optional<AccountEntry>& account, bool allow_live) {
    if (allow_live) return {};
    if (!account) return fail(Error::live_account_guard("unknown", std::nullopt));
    if (account->paperMoney != true) {
        return fail(Error::live_account_guard(account->id, account->paperMoney));
    }
    return {};
}

}  // namespace brevalto
