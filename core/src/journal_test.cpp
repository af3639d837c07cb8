/*
 * Checks that session journals survive being encoded, read back, cut short and damaged, and that
 * Writer puts them on disk with the expected names, permissions and size limit. sample_records
 * supplies the data for nearly all of it: encode turns the records into a header followed by the
 * records in order, and read_all turns such bytes back into records. The writer tests pass the
 * same payloads to a recorder instead, and decode the file only once the writer has ended.
 */
#include "brevalto/journal.hpp"

#include <fstream>
#include <iterator>
#include <thread>

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brevalto/testing/scratch.hpp"

namespace brevalto::journal {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Holds values that a round trip could easily spoil: a negative zero, a non-ASCII letter, a
// negative time and both ends of the 64-bit range. It goes into the state, the events and a call,
// and is compared whole after reading.
Order full_order() {
    Order o;
    o.account = "DEMO1001";
    o.orderId = "42";
    o.orderCode = "C-42";
    o.version = 3;
    o.clientOrderId = "cid";
    o.actionCode = "act";
    o.legCount = 1;
    o.type = "LIMIT";
    o.instrument = "AAPL";
    o.status = "WORKING";
    o.finalStatus = false;
    o.side = "BUY";
    o.tif = "DAY";
    o.legs = std::vector<OrderLeg>{{"AAPL", "OPENING", 1.5, 1.0, 10.0, 2.0, 8.0, 1.25}};
    o.issueTime = "2024-05-01T14:03:27.123Z";
    o.transactionTime = "2024-05-01T14:03:28Z";
    o.orderChainId = "chain";
    o.quantity = 10;
    o.limitPrice = 187.25;
    // Comparing doubles cannot show a lost sign, as -0.0 == 0.0 is true. Comparing encoded bytes
    // can.
    o.averagePrice = -0.0;
    o.filledQuantity = 2;
    o.remainingQuantity = 8;
    o.rejectReason = "no reason é";
    o.timeInForce = "GTC";
    o.instruments = JsonValue::parse(R"([{"a":1},"x",null,true,2.5])");
    o.createdTime = -1;
    o.modifiedTime = INT64_MAX;
    o.lastFillTime = INT64_MIN;
    return o;
}

// The order of the records matters to the tests. Index 3 must stay the paste, 5 the successful
// connection and 8 the failed RefreshOrders call, and the size limit test counts on the first two
// being SessionStart and Screen.
std::vector<Record> sample_records() {
    TradingState state;
    state.accounts = {{"A", "code", "cash", "USD", std::vector<std::string>{"STOCK"}, true}};
    state.current_account = state.accounts[0];
    // The optional needs a value before the lines below write through it, and the AccountMetrics
    // event dereferences it later.
    state.metrics.emplace();
    state.metrics->equity = 100.5;
    state.metrics->dayClosedPl = -2;
    Position position;
    position.uid = "u";
    position.positionKey = PositionKey{"7", "pc"};
    position.quantity = 5;
    position.takeProfit = JsonValue::parse(R"({"p":1})");
    position.symbol = "AAPL";
    state.positions = {position};
    state.orders = {full_order()};
    Instrument instrument;
    instrument.id = "7";
    instrument.symbol = "AAPL";
    instrument.precision = 2;
    instrument.priceIncrement = 0.01;
    instrument.additionalFields = std::map<std::string, std::string>{{"k", "v"}};
    state.instruments = std::vector<Instrument>{instrument};
    state.quotes["AAPL"] = Quote{1.0, 2.0, std::nullopt, 5, 6, QuoteFeed::Delayed};
    state.short_locate_requests = {
        {"id", "S", "D", "t", "e", 1, 2.0, 3.0, 4, ShortLocateStatus::Quoted}};
    state.default_routes = {{"A", {{"STOCK", "R"}}}};
    state.metrics_cache["B"].openPl = 1;
    // An order with nothing but an id, so that unset fields are encoded too, beside the filled
    // ones of full_order.
    state.buffered_orders["B"] = {Order{}};
    state.buffered_orders["B"][0].orderId = "1";
    state.status = "Connected";
    state.connected = true;
    state.link_down = "down";

    std::vector<Record> records;
    std::int64_t t = 0;
    // A braced list is evaluated left to right, so the second value is worked out from the time
    // already raised. The times 1000, 2000, 3000 and 4000 get 0, 1, 1 and 2: neighbouring records
    // can share that value.
    auto add = [&](Payload p) {
        records.push_back({t += 1000, static_cast<std::uint64_t>(t / 2000), std::move(p)});
    };
    add(SessionStart{1700000000000, "0.1.0 (abcdef01)", "[broker]\nbase_url = \"u\"\n"});
    add(Screen{120, 40});
    add(Key{0, U'!', 4, 0});
    // The explicit length keeps the zero byte and what follows it: 6 + 1 + 4 = 11. Built from the
    // literal alone, the string would end after "pasted".
    add(Paste{std::string("pasted\0text", 11)});
    // The two outcomes cover opposite cases: a failure with an error and no state, then a success
    // with no error and a full state.
    add(ConnectionTaken{Outcome::Failed, Error::login("bad"), "", false, {}});
    add(ConnectionTaken{Outcome::Connected, std::nullopt, "dxtrade", true,
                        std::make_shared<TradingState>(state)});
    Events events;
    // Filled and default-made elements stand side by side in the orders and instruments, so one
    // list mixes set and unset fields.
    events.batch = {
        events::Accounts{state.accounts, state.current_account},
        events::AccountSwitched{"A"},
        events::AccountMetrics{"A", *state.metrics},
        events::Orders{"A", {full_order(), Order{}}},
        events::Positions{"A", state.positions},
        events::Instrument{{instrument, Instrument{}}},
        events::Quote{PriceUpdate{"AAPL", 1.0, std::nullopt, 3.0, std::nullopt, 9}},
        events::ShortLocateDestinations{{"X", "Y"}},
        events::ShortLocateUpdate{state.short_locate_requests[0]},
        events::OrderRejection{{"c", "s", "r"}},
        events::Depth{{"AAPL", {{1.0, 2, {{"Q", 3}}}}, {}}},
        events::TimeAndSales{{"AAPL", "Q", 1.0, 2.0, 3}},
        events::DefaultRoutes{state.default_routes},
        events::UserSettings{{{"a", "b"}}},
        events::Tick{},
        events::QuoteStatus{"AAPL", QuoteFeed::Ended},
        events::LinkStatus{false, "lost"},
    };
    events.notice = "delayed quotes";
    events.stream_end = "closed by the platform";
    add(std::move(events));
    // This call and the next complement each other. Here the error is absent, the lists are empty
    // and the trailing values are set; the next has an error, filled lists and empty trailing
    // values.
    add(Call{Op::PlaceOrder, std::nullopt, "{\"orderId\":1}", {}, {}, {}, {}, 120, 9600, "7"});
    add(Call{Op::RefreshOrders,
             Error::live_account_guard("L", false),
             "",
             state.positions,
             {full_order()},
             {SymbolMatch{"1", "n", "d", "t", "e", 0.5}},
             std::make_shared<Instrument>(instrument),
             std::nullopt,
             std::nullopt,
             ""});
    return records;
}

// The header goes in once, and encode_record then appends to the same string, so its size after
// each call is where that record ends.
std::string encode(const std::vector<Record>& records) {
    std::string bytes = encode_header();
    for (const auto& r : records) encode_record(r, bytes);
    return bytes;
}

std::string re_encode(const std::vector<Record>& records) {
    return encode(records);
}

TEST(Journal, EveryRecordReadsBackAsWritten) {
    const auto records = sample_records();
    const std::string bytes = encode(records);
    // Starts as true, so the check below passes only if read_all clears it.
    bool truncated = true;
    auto read = read_all(bytes, &truncated);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_FALSE(truncated);
    ASSERT_EQ(read->size(), records.size());
    // Written again, what was read gives the same bytes: every field came back.
    EXPECT_EQ(re_encode(*read), bytes);
    // Equal bytes could not reveal a value that encoding leaves out both times, so some values are
    // also compared with the originals directly.
    const auto& start = std::get<SessionStart>((*read)[0].payload);
    EXPECT_EQ(start, std::get<SessionStart>(records[0].payload));
    EXPECT_EQ((*read)[3].time_us, records[3].time_us);
    EXPECT_EQ(std::get<Paste>((*read)[3].payload).text.size(), 11u);
    const auto& taken = std::get<ConnectionTaken>((*read)[5].payload);
    EXPECT_EQ(taken.initial_state->orders[0], full_order());
    EXPECT_EQ(taken.initial_state->instruments.size(), 1u);
    EXPECT_EQ(taken.initial_state->quotes.at("AAPL").feed, QuoteFeed::Delayed);
    const auto& call = std::get<Call>((*read)[8].payload);
    EXPECT_EQ(call.error, Error::live_account_guard("L", false));
}

TEST(Journal, AJournalCutAnywhereReadsItsWholeRecords) {
    const auto records = sample_records();
    const std::string bytes = encode(records);
    // Where each record ends.
    std::vector<std::size_t> ends;
    {
        std::string partial = encode_header();
        for (const auto& r : records) {
            encode_record(r, partial);
            ends.push_back(partial.size());
        }
    }
    // Runs from no bytes at all up to and including the full length, so cuts inside the header are
    // tried as well. Each of them must read without an error.
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
        bool truncated = false;
        auto read = read_all(std::string_view(bytes).substr(0, cut), &truncated);
        ASSERT_TRUE(read) << "cut at " << cut << ": " << read.error().text;
        // Counts the records that end at or before the cut. With ends at 50 and 80, a cut at 79
        // gives 1 and a cut at 80 gives 2.
        const auto whole = static_cast<std::size_t>(
            std::upper_bound(ends.begin(), ends.end(), cut) - ends.begin());
        ASSERT_EQ(read->size(), whole) << "cut at " << cut;
        // A bare header is a complete journal without records. Anything shorter, even empty input,
        // must be reported as truncated.
        const bool on_boundary = cut == bytes.size() ||
                                 std::find(ends.begin(), ends.end(), cut) != ends.end() ||
                                 cut == kHeaderSize;
        EXPECT_EQ(truncated, !on_boundary) << "cut at " << cut;
    }
}

// Unlike a cut, which still reads as success, a changed byte must make the whole read fail, even
// though the first record is intact.
TEST(Journal, GarbageIsAnErrorNamingItsOffset) {
    const auto records = sample_records();
    const std::string bytes = encode(records);
    std::string first = encode_header();
    encode_record(records[0], first);
    const std::size_t second = first.size();  // where the second record starts

    struct Case {
        const char* what;
        std::size_t at;
        char value;
        const char* expected;
    };
    // Offsets count from the file's start for the header cases and from the second record for the
    // rest. The type case only looks for "offset" here; the loop checks the number.
    const Case cases[] = {
        {"magic", 0, 'X', "not a session journal: no journal header at offset 0"},
        {"version", 8, 9, "journal format version 9 at offset 8"},
        {"type", second + 4, 99, "offset"},
        {"payload byte", second + kRecordHeadSize + 1, 0x55, "checksum does not match"},
        {"length", second + 3, 0x7f, "a record of"},
    };
    for (const Case& c : cases) {
        std::string broken = bytes;
        broken[c.at] = c.value;
        auto read = read_all(broken);
        ASSERT_FALSE(read) << c.what;
        EXPECT_NE(read.error().text.find(c.expected), std::string::npos)
            << c.what << ": " << read.error().text;
        // The error must give the start of the damaged record, not the changed byte: damage at
        // second + 4 is still reported at second. The two header cases have their offsets in the
        // expected text.
        if (c.at > 8) {
            EXPECT_NE(read.error().text.find(fmt::format("offset {}", second)), std::string::npos)
                << c.what << ": " << read.error().text;
        }
    }
}

// A file that cannot be opened gives an empty string, so the polling loop below simply keeps
// waiting.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Keeps only the permission bits: a regular file's 0100600 becomes 0600.
unsigned mode(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(JournalWriter, WritesPrivateFilesPrunesOldOnesAndStopsAtItsLimit) {
    TempDir dir;
    const fs::path folder = dir.path() / "share" / "sessions";
    fs::create_directories(folder.parent_path());
    // An old session and a young one, and a file that is not a journal.
    ASSERT_TRUE(fs::create_directories(folder) || fs::is_directory(folder));
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    // The three files separate the two conditions for pruning. old.journal has both the age and
    // the extension, young.journal only the extension and notes.txt only the age, so just the
    // first may go.
    for (const char* name : {"old.journal", "young.journal", "notes.txt"}) {
        std::ofstream(folder / name) << "x";
    }
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 31);
    fs::last_write_time(folder / "old.journal", long_ago);
    fs::last_write_time(folder / "notes.txt", long_ago);

    const auto records = sample_records();
    // Serves only for its length. record() is given a payload without a time, so the times in the
    // file differ from these.
    std::string expected = encode_header();
    encode_record(records[0], expected);
    encode_record(records[1], expected);
    // Room for those two records, not for a third.
    auto writer = Writer::start(folder, expected.size() + 10);
    ASSERT_TRUE(writer) << writer.error().text;
    EXPECT_EQ(mode(writer->path()), 0600u);
    EXPECT_EQ(writer->path().extension(), ".journal");
    auto& recorder = *writer->recorder();
    recorder.record(records[0].payload);
    recorder.record(records[1].payload);
    EXPECT_FALSE(recorder.take_full());
    // Neither this record nor the next may reach the file, which must hold exactly two when read
    // back.
    recorder.record(records[2].payload);
    recorder.record(records[3].payload);
    // Written within a second of queueing, without stopping the writer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (read_file(writer->path()).size() < expected.size() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    recorder.stop();
    ASSERT_TRUE(writer->join_for(std::chrono::seconds(20)));
    // Asked after the join, when the writing thread can no longer change the answer.
    EXPECT_TRUE(recorder.take_full());
    EXPECT_FALSE(recorder.take_full());  // said once

    auto read = read_all(read_file(writer->path()));
    ASSERT_TRUE(read) << read.error().text;
    ASSERT_EQ(read->size(), 2u);
    EXPECT_EQ(std::get<Screen>((*read)[1].payload), (Screen{120, 40}));
    // Not strictly less: two records queued back to back may get the same time.
    EXPECT_LE((*read)[0].time_us, (*read)[1].time_us);

    EXPECT_FALSE(fs::exists(folder / "old.journal"));
    EXPECT_TRUE(fs::exists(folder / "young.journal"));
    EXPECT_TRUE(fs::exists(folder / "notes.txt"));

    // A second session in the same second gets a file of its own.
    auto first = Writer::start(folder);
    // Names are precise to the second, so these two starts would normally collide. If the second
    // happens to turn between them the paths differ anyway, and the check still holds.
    auto again = Writer::start(folder);
    ASSERT_TRUE(first && again);
    EXPECT_NE(first->path(), again->path());
    first->recorder()->stop();
    again->recorder()->stop();
    EXPECT_TRUE(first->join_for(std::chrono::seconds(20)));
    EXPECT_TRUE(again->join_for(std::chrono::seconds(20)));

    // A writer let go of without a stop still writes what it had and ends.
    fs::path dropped;
    {
        // The file is read right after this block, so the destructor must finish writing before it
        // returns. The path is kept outside because the writer is gone by then.
        auto writer_dropped = Writer::start(folder);
        ASSERT_TRUE(writer_dropped);
        dropped = writer_dropped->path();
        writer_dropped->recorder()->record(records[1].payload);
    }
    auto kept = read_all(read_file(dropped));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size(), 1u);

    // A folder that is made is the owner's alone.
    const fs::path fresh = dir.path() / "a" / "b";
    // Neither "a" nor "b" exists yet, so start has to make the parent as well.
    auto made = Writer::start(fresh);
    ASSERT_TRUE(made);
    EXPECT_EQ(mode(fresh), 0700u);
    made->recorder()->stop();
    EXPECT_TRUE(made->join_for(std::chrono::seconds(20)));
}

// Month, day and hour are below ten to show the zero padding: 4 January, 02:27:19 becomes
// 0104T022719Z. sys_seconds counts in UTC, so the machine's time zone must not shift the hour.
TEST(JournalWriter, SessionFileNamesAreTheUtcStartTime) {
    using namespace std::chrono;
    const sys_seconds t = sys_days{year{2027} / January / 4} + hours(2) + minutes(27) + seconds(19);
    EXPECT_EQ(session_file_name(t), "20270104T022719Z.journal");
}

}  // namespace
}  // namespace brevalto::journal
