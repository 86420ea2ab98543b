// The fault table and the fault plan without a line: every kind's row agrees with what its
// shaping puts on the wire, and the plan picks the replies it should.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "faults.hpp"
#include "registers.hpp"
#include "sim_fixtures.hpp"
#include "trace.hpp"

namespace {

using tapsim::Fault;
using tapsim::FaultPlan;
using tapsim::Target;
using testsupport::Bytes;
using testsupport::hex;

// Modbus RTU frames: unit, function, register, quantity, then the checksum with its low byte
// first. Counts are read at 0x0306 for port 0 and 0x0406 for port 1, data from one register
// higher. The last two bytes depend on the rest, so a changed register or quantity needs a new
// checksum.
const tapsim::Request count_read = tapsim::decode_request(hex("01 03 03 06 00 01 64 4F"));
const tapsim::Request count_read_1 = tapsim::decode_request(hex("01 03 04 06 00 01 65 3B"));
const tapsim::Request data_read_2 = tapsim::decode_request(hex("01 03 03 07 00 02 75 8E"));
const tapsim::Request data_read_1 = tapsim::decode_request(hex("01 03 03 07 00 01 35 8F"));
// 0x40 is 64 registers, or 128 data bytes, which the 200 bytes that good_reply feeds can fill.
const tapsim::Request data_read_64 = tapsim::decode_request(hex("01 03 03 07 00 40 F5 BF"));
// Function 04 instead of 03 draws an exception as the good reply, and the decoded request has no
// port.
const tapsim::Request illegal = tapsim::decode_request(hex("01 04 03 06 00 01 D1 8F"));

// The good reply to a request, with data where data goes.
Bytes good_reply(const tapsim::Request& request) {
  // A new register bank for each call keeps the replies independent of test order: the count is
  // 200 (00 C8) and the first data bytes are 30 37 every time.
  tapsim::Registers registers(4096, true);
  // A negative port cannot be fed, so the bytes go to port 0 then; an exception reply carries none
  // of them.
  registers.feed(request.port < 0 ? 0 : request.port, testsupport::pattern(200, 0x30));
  return registers.answer(request, tapsim::DataFate::kept);
}

// ---- the table ----

TEST(FaultNames, RoundTrip) {
  for (const char* name : {"no-reply", "bad-crc", "exception", "truncated", "wrong-byte-count",
                           "garbage", "late", "duplicate", "hangup", "hangup-after-reply"}) {
    const auto fault = tapsim::fault_from_name(name);
    ASSERT_TRUE(fault.has_value()) << name;
    EXPECT_EQ(tapsim::fault_name(*fault), name);
  }
  EXPECT_FALSE(tapsim::fault_from_name("bogus").has_value());
  // The hyphen is part of the name; the underscore spelling used in test names is not accepted.
  EXPECT_FALSE(tapsim::fault_from_name("no_reply").has_value());
}

// The table must work as an index in both directions, from name to kind and from kind to row, so
// that a new row cannot shadow an old one.
TEST(FaultTable, EveryKindOnceByAName) {
  std::set<std::string_view> names;
  const auto kinds = tapsim::fault_kinds();
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front().fault, Fault::none);
  for (const tapsim::FaultKind& kind : kinds) {
    // insert reports false in second when the name is already in the set.
    EXPECT_TRUE(names.insert(kind.name).second) << kind.name << " twice";
    EXPECT_EQ(tapsim::fault_from_name(kind.name), kind.fault) << kind.name;
    // Addresses are compared, not contents: kind_of has to return the table's own row. Two rows
    // for the same fault would fail here too, since the lookup can return only one of them.
    EXPECT_EQ(&tapsim::kind_of(kind.fault), &kind) << kind.name;
    EXPECT_EQ(kind.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz-"), std::string::npos)
        << kind.name << ": a command-line word";
  }
}

// Pacing goes by the row's length: it must be the length of what the shaping sends, or for a
// kind that sends nothing or a second copy, of the good reply it stands in for. (A gateway's
// own kinds are the gateway's doing, not the bus's: gateway_test checks them over TCP.)
TEST(FaultTable, WireLengthIsWhatTheShapingSends) {
  for (const tapsim::FaultKind& kind : tapsim::fault_kinds()) {
    if (kind.medium == tapsim::Medium::tcp) continue;
    for (const tapsim::Request& request :
         {count_read, data_read_1, data_read_2, data_read_64, illegal}) {
      // Empty random and scheduled lists leave the plan nothing to decide; shape is told the fault
      // directly. The fixed seed makes the garbage bytes the same on each run.
      FaultPlan plan({}, {}, 1);
      const Bytes good = good_reply(request);
      const Bytes sent = plan.shape(good, request, kind.fault);
      std::size_t expected = sent.size();
      // For count_read the good reply has 7 bytes. A truncated one must be listed as 5, but a
      // duplicate as 7 although 14 are sent, and no-reply as 7 although nothing is.
      if (sent.empty() || kind.fault == Fault::duplicate) expected = good.size();
      EXPECT_EQ(kind.wire_length(request), expected)
          << kind.name << " on the reply " << tapsim::hex_bytes(good);
    }
  }
}

// Only the kinds whose client gets one intact reply deliver its data; an exception sends none
// of it and leaves it waiting; the rest lose it.
TEST(FaultTable, DataFateFollowsWhatTheClientGets) {
  for (const tapsim::FaultKind& kind : tapsim::fault_kinds()) {
    if (kind.medium == tapsim::Medium::tcp) continue;
    FaultPlan plan({}, {}, 1);
    const Bytes good = good_reply(data_read_2);
    const Bytes sent = plan.shape(good, data_read_2, kind.fault);
    // A prefix match, so that a duplicate counts as intact: 18 bytes are sent and the first 9
    // equal the good reply. The size is tested first because std::equal would otherwise read past
    // the end of a truncated or empty reply.
    const bool starts_intact =
        sent.size() >= good.size() && std::equal(good.begin(), good.end(), sent.begin());
    // A held reply has the right bytes but comes too late for the client, so its data must not
    // count as delivered.
    const bool intact_on_time = starts_intact && !kind.held;
    if (kind.fault == Fault::exception) {
      EXPECT_EQ(kind.data, tapsim::DataFate::kept);
    } else {
      // Both directions are checked: an intact reply must deliver, and a spoiled one must not.
      EXPECT_EQ(kind.data == tapsim::DataFate::delivered,
                intact_on_time && kind.hangup != tapsim::Hangup::instead_of_reply)
          << kind.name;
    }
  }
}

// Each kind is refused where it has no meaning, with a reason; the rest fit both media.
TEST(FaultTable, MediumSaysWhereAKindFits) {
  for (const tapsim::FaultKind& kind : tapsim::fault_kinds()) {
    for (const bool over_tcp : {false, true}) {
      // Declared inside the loop so that a reason left by one kind cannot pass for the next one's.
      std::string why;
      const bool fits = tapsim::fits_medium(kind.fault, over_tcp, why);
      // For a kind of one medium the two booleans must agree: a TCP kind on a line gives true ==
      // false, so it is refused.
      const bool expected =
          kind.medium == tapsim::Medium::both || (kind.medium == tapsim::Medium::tcp) == over_tcp;
      EXPECT_EQ(fits, expected) << kind.name << (over_tcp ? " over TCP" : " on a line");
      EXPECT_EQ(why.empty(), fits) << kind.name;
    }
  }
  // The reason has to help the user on: hangup over TCP is answered with the name of the kind to
  // use there, and drop on a line with the option it needs.
  std::string why;
  EXPECT_FALSE(tapsim::fits_medium(Fault::hangup, true, why));
  EXPECT_NE(why.find("drop"), std::string::npos) << why;
  EXPECT_FALSE(tapsim::fits_medium(Fault::drop, false, why));
  EXPECT_NE(why.find("--tcp"), std::string::npos) << why;
}

// ---- shaping ----

struct ShapeCase {
  // Becomes the end of the test's name, where GoogleTest accepts letters, digits and underscores,
  // hence bad_crc and not bad-crc.
  const char* name;
  Fault fault;
  // Points at one of the constants above, which outlive the tests.
  const tapsim::Request* request;
  const char* sent;
};

// GoogleTest finds this by argument type; without it a failing case would be printed as raw bytes
// of the struct.
void PrintTo(const ShapeCase& c, std::ostream* os) {
  *os << c.name;
}

class Shape : public testing::TestWithParam<ShapeCase> {};

TEST_P(Shape, PutsOnTheWire) {
  const ShapeCase& c = GetParam();
  FaultPlan plan({}, {}, 1);
  EXPECT_EQ(tapsim::hex_bytes(plan.shape(good_reply(*c.request), *c.request, c.fault)), c.sent);
}

// The good count reply ends in B9 D2. A bad CRC inverts the last byte (D2 to 2D), and truncation
// drops both checksum bytes. A wrong byte count comes with a checksum that fits the altered frame,
// so a client can notice it only by the length: one register grows from 2 to 4 bytes, padded with
// zeros, while two shrink from 4 to 2. An injected exception sets the top bit of the function, 03
// to 83 or 04 to 84.
INSTANTIATE_TEST_SUITE_P(
    Cases, Shape,
    testing::Values(
        ShapeCase{"none", Fault::none, &count_read, "01 03 02 00 C8 B9 D2"},
        ShapeCase{"bad_crc", Fault::bad_crc, &count_read, "01 03 02 00 C8 B9 2D"},
        ShapeCase{"truncated", Fault::truncated, &count_read, "01 03 02 00 C8"},
        ShapeCase{"exception_on_a_count", Fault::exception, &count_read, "01 83 04 40 F3"},
        ShapeCase{"exception_on_an_exception", Fault::exception, &illegal, "01 84 04 42 C3"},
        ShapeCase{"wrong_byte_count_on_one_register", Fault::wrong_byte_count, &data_read_1,
                  "01 03 04 30 37 00 00 44 FD"},
        ShapeCase{"wrong_byte_count_on_two", Fault::wrong_byte_count, &data_read_2,
                  "01 03 02 30 37 ED 92"},
        ShapeCase{"wrong_byte_count_on_an_exception", Fault::wrong_byte_count, &illegal,
                  "01 04 01 00 41 89"},
        ShapeCase{"no_reply", Fault::no_reply, &data_read_2, ""},
        ShapeCase{"hangup", Fault::hangup, &data_read_2, ""},
        ShapeCase{"duplicate", Fault::duplicate, &count_read,
                  "01 03 02 00 C8 B9 D2 01 03 02 00 C8 B9 D2"}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain TEST may share the name Shape with the fixture, because the parameterised cases are
// registered as Cases/Shape. One plan serves the whole loop, since its generator has to move on
// between replies.
TEST(Shape, GarbageIsNeverAValidFrameAndDoesNotRepeat) {
  FaultPlan plan({}, {}, 5);
  // Kept as text: GCC 12 at -O3 takes std::set<Bytes>'s comparison for an overlong memcmp.
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const Bytes sent = plan.shape(good_reply(count_read), count_read, Fault::garbage);
    // Garbage keeps the length of the good count reply, so length alone does not give it away.
    ASSERT_EQ(sent.size(), 7U);
    EXPECT_FALSE(tapsim::crc_ok(sent)) << tapsim::hex_bytes(sent);
    seen.insert(tapsim::hex_bytes(sent));
  }
  // At least 191 of the 200 must differ, which leaves room for a few chance repeats.
  EXPECT_GT(seen.size(), 190U);
}

// ---- deciding ----

// The faults a plan decides for a sequence of requests, by name ("" for none).
std::vector<std::string> decide_all(FaultPlan plan, const std::vector<tapsim::Request>& requests) {
  std::vector<std::string> decided;
  for (const tapsim::Request& request : requests) {
    // decide advances the plan's counters, so requests must go in wire order. The plan is taken by
    // value: callers keep theirs unused and can pass a const one.
    const Fault fault = plan.decide(request);
    decided.emplace_back(fault == Fault::none ? "" : tapsim::fault_name(fault));
  }
  return decided;
}

// Each rule counts just the requests that match its own port and target; port -1 matches any.
// Request 4 is the second count read of port 1, request 5 the fifth of all, and request 7 the
// second data read of port 0. Requests 1 and 4 still count towards the five although other rules
// took them. The last request matches the spent port 1 rule again and stays unfaulted.
TEST(Schedule, CountsPerPortAndTargetAndFiresOnce) {
  const std::vector<tapsim::Request> requests{count_read, count_read_1, data_read_2, count_read_1,
                                              illegal,    count_read,   data_read_2, count_read_1};
  const FaultPlan plan({},
                       {
                           {.port = 1, .target = Target::count, .nth = 2, .fault = Fault::no_reply},
                           {.port = -1, .target = Target::any, .nth = 5, .fault = Fault::exception},
                           {.port = 0, .target = Target::data, .nth = 2, .fault = Fault::late},
                           {.port = 0, .target = Target::any, .nth = 1, .fault = Fault::bad_crc},
                       },
                       1);
  EXPECT_EQ(decide_all(plan, requests),
            (std::vector<std::string>{"bad-crc", "", "", "no-reply", "exception", "", "late", ""}));
}

// Two illegal requests pass before the port 0 rule sees its first match, the count read. The rule
// for any port does count them and fires on the second.
TEST(Schedule, AnExceptionBelongsToNoPort) {
  const FaultPlan plan({},
                       {{.port = 0, .target = Target::any, .nth = 1, .fault = Fault::bad_crc},
                        {.port = -1, .target = Target::any, .nth = 2, .fault = Fault::garbage}},
                       1);
  EXPECT_EQ(decide_all(plan, {illegal, illegal, count_read}),
            (std::vector<std::string>{"", "garbage", "bad-crc"}));
}

// Random decisions may depend on the seed and the position in the sequence, but not on the
// schedule, so that adding a scheduled fault to a failing run does not change the rest of it.
TEST(RandomFaults, ASeedReproducesTheDecisionsWhateverIsScheduled) {
  const std::vector<tapsim::Request> requests(60, count_read);
  const std::vector<tapsim::RandomFault> random{{Fault::bad_crc, 0.2}, {Fault::truncated, 0.2}};
  const auto plain = decide_all(FaultPlan(random, {}, 7), requests);
  EXPECT_EQ(decide_all(FaultPlan(random, {}, 7), requests), plain);
  EXPECT_NE(decide_all(FaultPlan(random, {}, 8), requests), plain);
  // A scheduled fault takes its reply; every other decision stays as it was.
  auto with_schedule = decide_all(
      FaultPlan(random, {{.port = -1, .target = Target::any, .nth = 10, .fault = Fault::late}}, 7),
      requests);
  // nth counts from 1, so the tenth reply is index 9. Putting the plain decision back there must
  // give the plain sequence; if a scheduled reply skipped its random draw, the later decisions
  // would shift.
  EXPECT_EQ(with_schedule[9], "late");
  with_schedule[9] = plain[9];
  EXPECT_EQ(with_schedule, plain);
  const auto faulted =
      std::count_if(plain.begin(), plain.end(), [](const auto& f) { return !f.empty(); });
  // Wide bounds: they show that the rates have an effect without pinning down the generator's
  // exact output.
  EXPECT_GT(faulted, 10);
  EXPECT_LT(faulted, 40);
}

TEST(RandomFaults, TheFirstThatFallsBelowItsRateApplies) {
  // Order in the list decides: at rate 1.0 the first entry takes every reply and bad-crc gets no
  // turn. Swapping the entries would change the outcome.
  const std::vector<tapsim::Request> requests(20, data_read_2);
  const auto always =
      decide_all(FaultPlan({{Fault::duplicate, 1.0}, {Fault::bad_crc, 1.0}}, {}, 3), requests);
  EXPECT_TRUE(
      std::all_of(always.begin(), always.end(), [](const auto& f) { return f == "duplicate"; }));
  // Rate 0.0 must be a true off switch, so a draw of exactly zero may not count as a hit.
  const auto never = decide_all(FaultPlan({{Fault::bad_crc, 0.0}}, {}, 3), requests);
  EXPECT_TRUE(std::all_of(never.begin(), never.end(), [](const auto& f) { return f.empty(); }));
}

}  // namespace
