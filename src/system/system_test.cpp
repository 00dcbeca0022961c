// Platform-independent parts of the system module: the query bound and
// what the Windows side makes of WMI rows.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "system/system.h"
#include "system/system_internal.h"

namespace sys {
namespace {

using namespace std::chrono_literals;

TEST(SystemBoundedQuery, GivesUpOnAHungQueryAndPassesResultsThrough) {
  // Lets the test hold the query back and then see it finish. Each side has its own shared_ptr,
  // because the query may outlive this function if an ASSERT returns early.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    bool finished = false;
  };
  auto gate = std::make_shared<Gate>();
  auto start = std::chrono::steady_clock::now();
  auto r = BoundedQuery<int>(
      [gate]() -> core::Result<int> {
        std::unique_lock l(gate->mu);
        // The query can't get past this line until the test opens the gate, so the 50 ms limit is
        // sure to run out first. The predicate also covers a gate opened before the wait and
        // spurious wake-ups.
        gate->cv.wait(l, [&] { return gate->open; });
        gate->finished = true;
        gate->cv.notify_all();
        return 7;
      },
      50ms);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), ErrorQueryTimeout()));
  // The lower bound shows that the caller waited out the full limit; the upper one only guards
  // against hanging and leaves room for a slow machine.
  EXPECT_GE(waited, 50ms);
  EXPECT_LT(waited, 5s);
  {
    // The abandoned query still runs to its end; its result goes nowhere.
    std::unique_lock l(gate->mu);
    gate->open = true;
    gate->cv.notify_all();
    // wait_for releases the mutex while it waits, which the query needs in order to wake, set
    // `finished` and notify.
    ASSERT_TRUE(gate->cv.wait_for(l, 5s, [&] { return gate->finished; }));
  }
  WaitQueryThreadsForTest();

  EXPECT_EQ(BoundedQuery<int>([] -> core::Result<int> { return 42; }, 5s).value_or(0), 42);
  auto failed = BoundedQuery<int>([] -> core::Result<int> { return core::Fail("broken pipe"); }, 5s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "broken pipe");
  // An exception in the query becomes an error with the prefix "query failed: ", whereas the
  // message of a returned failure, as above, passes through unchanged.
  auto thrown = BoundedQuery<int>([] -> core::Result<int> { throw std::runtime_error("boom"); }, 5s);
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().Message(), "query failed: boom");
}

// The offset is subtracted from the local time: 01:00 at +060 and 22:00 the evening before at -120
// are both midnight UTC, 1706745600. The half second in 23:59:59.5 is dropped, giving 1706745599.
// 30 February is refused although its digits are well formed.
TEST(SystemWmiRows, DateTimeToSecondsSinceEpoch) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {"19700101000000.000000+000", 0},
      {"20240131235959.500000+000", 1706745599},
      {"20240201010000.000000+060", 1706745600},  // one hour east of UTC
      {"20240131220000.000000-120", 1706745600},  // two hours west
      {"20240230000000.000000+000", std::nullopt},
      {"2024013123595", std::nullopt},
      {"2024013123595x.000000+000", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::ParseWmiDateTime(c.text), c.want) << c.text;
}

TEST(SystemWmiRows, NamespacesThatNeedPacketPrivacy) {
  const std::pair<const char*, bool> cases[] = {
      {"\\\\.\\ROOT\\CIMV2\\Security\\MicrosoftVolumeEncryption", true},
      {"root\\cimv2\\security\\microsofttpm", true},
      {"//host/root/CIMV2/Security/MicrosoftVolumeEncryption", true},
      {"ROOT\\CIMV2\\Security", true},
      {"ROOT\\CIMV2", false},
      {"\\\\.\\ROOT\\CIMV2", false},
      {"ROOT\\CIMV2\\SecurityCenter2", false},
      {"ROOT\\SecurityCenter2", false},
      {"\\\\server", false},
      {"", false},
  };
  for (const auto& [ns, want] : cases) EXPECT_EQ(detail::WmiNeedsPacketPrivacy(ns), want) << ns;
}

TEST(SystemWmiRows, StorageOfTheSystemDrive) {
  // Sizes are passed as text so that a row can hold an empty or malformed one.
  auto disk = [](std::string id, std::string size, uint64_t free) {
    return WmiRow{{"DeviceID", id}, {"Size", size}, {"FreeSpace", std::to_string(free)}};
  };
  struct Case {
    const char* name;
    std::vector<WmiRow> rows;
    int64_t total, usage;
  };
  // Usage is Size minus FreeSpace: 1000 - 250 = 750. The second C: row in the first case must not
  // be added or replace the first, while in the next case two bad sizes are passed over and the
  // third row gives 64 - 4 = 60.
  const Case cases[] = {
      {"first matching row", {disk("D:", "500", 100), disk("C:", "1000", 250), disk("C:", "9", 1)}, 1000, 750},
      {"unparsable size skipped", {disk("C:", "", 0), disk("C:", "12x", 1), disk("C:", "64", 4)}, 64, 60},
      {"empty size only", {disk("C:", "", 0)}, 0, 0},
      {"drive letter matches exactly", {disk("c:", "10", 1), disk("C:\\", "10", 1)}, 0, 0},
      {"no rows", {}, 0, 0},
  };
  for (const auto& c : cases) {
    auto s = detail::StorageFromRows(c.rows, "C:");
    EXPECT_EQ(s.Total, c.total) << c.name;
    EXPECT_EQ(s.Usage, c.usage) << c.name;
  }
  // FreeSpace as a number (not the decimal string WMI gives) reads the same.
  EXPECT_EQ(detail::StorageFromRows({{{"DeviceID", "C:"}, {"Size", "10"}, {"FreeSpace", uint64_t{3}}}}, "C:").Usage, 7);
}

TEST(SystemWmiRows, PrimaryIpFromAdaptersAndInterfaceOrder) {
  using List = std::vector<std::string>;
  const std::vector<WmiRow> adapters = {
      {{"IPEnabled", true}, {"IPAddress", List{"10.0.0.5", "fe80::1"}}},
      {{"IPEnabled", false}, {"IPAddress", List{"10.9.9.9"}}},
      {{"IPEnabled", true}, {"IPAddress", List{}}},
      {{"IPEnabled", true}, {"IPAddress", List{"192.168.1.7", "192.168.1.8"}}},
      {{"IPEnabled", true}},
  };
  auto wanted = detail::AdapterFirstAddresses(adapters);
  EXPECT_EQ(wanted, (std::set<std::string>{"10.0.0.5", "192.168.1.7"}));

  using detail::IfAddr;
  // The host's order decides between the two adapters; other addresses of
  // an adapter, disabled adapters, IPv6 and loopback never qualify.
  EXPECT_EQ(detail::ChooseAdapterIp({IfAddr{"a", "", false}, IfAddr{"b", "192.168.1.8", false},
                                     IfAddr{"c", "10.9.9.9", false}, IfAddr{"d", "192.168.1.7", false},
                                     IfAddr{"e", "10.0.0.5", false}},
                                    wanted),
            "192.168.1.7");
  // The address is in `wanted`, so only the loopback flag can rule it out.
  EXPECT_EQ(detail::ChooseAdapterIp({IfAddr{"lo", "10.0.0.5", true}}, wanted), "");
  EXPECT_EQ(detail::ChooseAdapterIp({}, wanted), "");
}

}  // namespace
}  // namespace sys
