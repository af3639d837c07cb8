// JSON text -> every record reader, alone and as a list; an order that reads is written back
// with order_to_json and must read back equal.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "brevalto/records_json.hpp"
#include "fuzz_check.hpp"

using namespace brevalto;

namespace {

template <class Read>
void read_both(json::Element root, Read read) {
    (void)read(root);
    (void)read_list(root, "list", read);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    simdjson::dom::parser parser;
    auto root = json::parse(parser, text);
    if (!root) return 0;

    read_both(*root, read_order_leg);
    read_both(*root, read_position);
    read_both(*root, read_position_key);
    read_both(*root, read_instrument);
    read_both(*root, read_account_metrics);
    (void)json::to_text(*root);
    (void)json::to_value(*root);

    auto orders = read_list(*root, "orders", read_order);
    auto order = read_order(*root);
    if (orders && !orders->empty()) order = orders->front();
    if (order) {
        const std::string written = order_to_json(*order);
        auto again = read_from_text(written, read_order);
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(*again == *order);
    }
    return 0;
}
