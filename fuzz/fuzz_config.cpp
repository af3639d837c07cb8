// TOML text -> Config; every configuration that loads is written back with config_to_toml and
// must load back equal (without the login, which is never written).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "brevalto/config.hpp"
#include "fuzz_check.hpp"

using namespace brevalto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = parse_config(text);
    if (!config) {
        FUZZ_CHECK(!config.error().text.empty());
        return 0;
    }
    auto written = config_to_toml(*config);
    if (!written) return 0;  // text that is not UTF-8 cannot be written
    auto again = parse_config(*written);
    if (!again) {
        std::fprintf(stderr, "written text does not load: %s\n%s\n", again.error().text.c_str(),
                     written->c_str());
    }
    FUZZ_CHECK(again.has_value());
    Config expected = *config;
    expected.broker.username.reset();
    expected.broker.password.reset();
    FUZZ_CHECK(*again == expected);
    return 0;
}
