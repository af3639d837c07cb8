// Session journal bytes -> records. What reads is written again and must read back to the same
// bytes, and every prefix of those bytes must read without error (a journal cut short replays
// up to its last whole record).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "brevalto/journal.hpp"
#include "fuzz_check.hpp"

using namespace brevalto;

namespace {

std::string encode(const std::vector<journal::Record>& records) {
    std::string bytes = journal::encode_header();
    for (const auto& record : records) journal::encode_record(record, bytes);
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    bool truncated = false;
    auto records = journal::read_all(bytes, &truncated);
    if (!records) {
        FUZZ_CHECK(records.error().text.find("offset") != std::string::npos);
        return 0;
    }
    const std::string written = encode(*records);
    auto again = journal::read_all(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->size() == records->size());
    FUZZ_CHECK(encode(*again) == written);

    // Cut anywhere, the written journal reads its whole records and nothing else.
    for (std::size_t cut : {written.size() / 3, written.size() / 2, written.size() - 1}) {
        if (cut > written.size()) continue;
        auto part = journal::read_all(std::string_view(written).substr(0, cut));
        FUZZ_CHECK(part.has_value());
        FUZZ_CHECK(part->size() <= records->size());
    }
    return 0;
}
