// Reading the client's requests at server version 176: field counts and number texts are
// checked strictly, as the gateway does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "wire.hpp"

namespace twssim {

// A message the gateway cannot read: answered with error 320 and otherwise ignored.
struct Malformed {
    std::string text;
};

// A readable order the simulator still refuses (error 201 with this reason).
struct Refused {
    std::string reason;
};

// Fields of the incoming message ids the simulator knows, read from the message.
struct PlaceOrder {
    std::int64_t order_id = 0;
    std::int64_t con_id = 0;
    std::string symbol;
    std::string sec_type;
    std::string exchange;
    std::string primary_exchange;
    std::string currency;
    std::string action;
    double quantity = 0;
    std::string order_type;
    std::optional<double> lmt_price;
    std::optional<double> aux_price;
    std::string tif;
    std::string account;
    std::string order_ref;
    bool transmit = true;
    std::int64_t parent_id = 0;
    bool outside_rth = false;
    bool what_if = false;
};

using PlaceOrderResult = std::variant<PlaceOrder, Malformed, Refused>;
PlaceOrderResult read_place_order(const Fields& f);

// Sequential reader over a message's fields, for the fixed-shape requests.
class FieldCursor {
  public:
    explicit FieldCursor(const Fields& f, std::size_t start = 1) : f_(f), i_(start) {}
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    std::size_t position() const { return i_; }

    const std::string& str();
    std::int64_t integer();
    double number();
    std::optional<double> optional_number();
    // Fails unless every field was read.
    bool finish();

  private:
    const std::string* take();
    const Fields& f_;
    std::size_t i_;
    std::string error_;
};

// A contract as the requests name it, conId through tradingClass: the fields the simulator reads.
struct ContractFields {
    std::int64_t con_id = 0;
    std::string symbol;
    std::string sec_type;
    std::string exchange;
    std::string primary_exchange;
    std::string currency;
};
ContractFields read_contract(FieldCursor& c);

// Expected field count check for fixed-shape messages; the error text names both counts.
std::optional<Malformed> check_count(const Fields& f, std::size_t expected);

}  // namespace twssim
