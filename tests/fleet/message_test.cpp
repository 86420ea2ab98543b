// The fleet's messages and names: what goes through the broker is read back exactly, and
// anything else (damaged, cut short, lying about its sizes, names that would be paths) is
// refused with a reason.
#include "message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broker.hpp"
#include "topics.hpp"

namespace {

fleet::Frame data_frame(const std::string& bytes) {
  fleet::Frame frame;
  frame.machine_id = "0123456789abcdef0123456789abcdef";
  frame.host = "gw-17.site_a";
  frame.instance = "ttyUSB0";
  frame.after = {"20261215T084425Z", 4096};
  frame.at = {"20261215T084425Z", 4096};
  frame.runs = {{1797076800123, 3}, {-5, static_cast<std::uint32_t>(bytes.size() - 3)}};
  fleet::store_data(frame, bytes);
  return frame;
}

TEST(FleetMessage, ReadsBackWhatWasWritten) {
  const std::string repetitive(5000, 'x');
  const std::string binary("\x01\xff\x00z\n\r", 6);
  for (const std::string& bytes : {repetitive, binary}) {
    const fleet::Frame frame = data_frame(bytes);
    EXPECT_EQ(frame.compressed, bytes.size() > 100) << "compressed only when smaller";
    std::string problem;
    const auto back = fleet::decode(fleet::encode(frame), problem);
    ASSERT_TRUE(back) << problem;
    EXPECT_EQ(back->after, frame.after);
    EXPECT_EQ(back->at, frame.at);
    EXPECT_EQ(back->runs, frame.runs);
    EXPECT_EQ(back->host, frame.host);
    EXPECT_EQ(back->machine_id, frame.machine_id);
    EXPECT_EQ(fleet::open_data(*back, problem).value_or("?"), bytes) << problem;
    EXPECT_EQ(fleet::encode(*back), fleet::encode(frame));
  }
  fleet::Frame gap = data_frame("abcd");
  gap.kind = fleet::Kind::gap;
  gap.runs.clear();
  gap.stored.clear();
  gap.compressed = false;
  gap.at = {"20261215T090000Z", 0};
  gap.gap_bytes = UINT64_MAX;
  std::string problem;
  const auto back = fleet::decode(fleet::encode(gap), problem);
  ASSERT_TRUE(back) << problem;
  EXPECT_EQ(back->kind, fleet::Kind::gap);
  EXPECT_EQ(back->gap_bytes, UINT64_MAX);
  EXPECT_EQ(back->at, gap.at);

  const fleet::Ack ack{"abc", {"20261215T084425Z_000002", 77}, 3};
  EXPECT_EQ(fleet::decode_ack(fleet::encode(ack), problem), ack) << problem;
}

TEST(FleetMessage, RefusesEveryCutAndEveryFlippedBit) {
  const std::string wire = fleet::encode(data_frame("some bytes of a stream\n"));
  std::string problem;
  for (std::size_t size = 0; size < wire.size(); ++size) {
    EXPECT_FALSE(fleet::decode(wire.substr(0, size), problem)) << "cut at " << size;
  }
  for (std::size_t bit = 0; bit < wire.size() * 8; ++bit) {
    std::string flipped = wire;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    EXPECT_FALSE(fleet::decode(flipped, problem)) << "bit " << bit;
  }
  EXPECT_FALSE(fleet::decode(wire + "x", problem));
}

TEST(FleetMessage, RefusesWhatLiesAboutItself) {
  struct Case {
    const char* what;
    void (*spoil)(fleet::Frame&);
  };
  const std::vector<Case> cases = {
      {"times that do not cover the bytes", [](fleet::Frame& f) { f.runs[1].count += 1; }},
      {"an empty time",
       [](fleet::Frame& f) {
         f.runs.push_back({1, 0});
       }},
      {"a stem that is a path", [](fleet::Frame& f) { f.at.stem = "../20261215T084425Z"; }},
      {"a host that is a path", [](fleet::Frame& f) { f.host = "../etc"; }},
      {"an instance with a slash", [](fleet::Frame& f) { f.instance = "a/b"; }},
      {"a machine id that is not hex", [](fleet::Frame& f) { f.machine_id = "machine\n"; }},
      {"a later part not at its start",
       [](fleet::Frame& f) {
         f.at = {"20261215T090000Z", 5};
       }},
      {"a position before its own",
       [](fleet::Frame& f) {
         f.at = {"20261215T084425Z", 1};
       }},
      {"no part",
       [](fleet::Frame& f) {
         f.at = {"", 0};
       }},
      {"an offset before any part",
       [](fleet::Frame& f) {
         f.after = {"", 9};
       }},
  };
  for (const Case& c : cases) {
    fleet::Frame frame = data_frame(std::string(200, 'q'));
    c.spoil(frame);
    std::string problem;
    EXPECT_FALSE(fleet::decode(fleet::encode(frame), problem)) << c.what;
    EXPECT_FALSE(problem.empty()) << c.what;
  }
}

TEST(FleetMessage, OpensNoMoreThanItDeclares) {
  // 8 MiB of zeros compress to a few hundred bytes: declared as they are, over the cap; declared
  // small, a lie that the frame's own header gives away.
  fleet::Frame bomb = data_frame("x");
  fleet::store_data(bomb, std::string(8 << 20, '\0'));
  ASSERT_TRUE(bomb.compressed);
  bomb.runs = {{1, bomb.data_size}};
  std::string problem;
  EXPECT_FALSE(fleet::decode(fleet::encode(bomb), problem));
  EXPECT_NE(problem.find("over its size"), std::string::npos) << problem;

  fleet::Frame liar = bomb;
  liar.data_size = 1000;
  liar.runs = {{1, 1000}};
  const auto decoded = fleet::decode(fleet::encode(liar), problem);
  ASSERT_TRUE(decoded) << problem;
  EXPECT_FALSE(fleet::open_data(*decoded, problem));
}

TEST(FleetNames, OnlyPlainNamesOfBoundedLength) {
  struct Case {
    std::string name;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"gw-17", true},
      {"ttyUSB0", true},
      {"site_a.gw.3", true},
      {std::string(64, 'a'), true},
      {"", false},
      {".", false},
      {"..", false},
      {"a..b", false},
      {"a/b", false},
      {"a b", false},
      {"+", false},
      {"#", false},
      {std::string("a\0b", 3), false},
      {std::string(65, 'a'), false},
      {"gw\xc3\xa9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(fleet::valid_name(c.name), c.valid) << c.name;
  EXPECT_TRUE(fleet::valid_stem("20261215T084425Z"));
  EXPECT_TRUE(fleet::valid_stem("20261215T084425Z_000012"));
  EXPECT_FALSE(fleet::valid_stem("20261215T084425Z.log"));
  EXPECT_FALSE(fleet::valid_stem("current"));
}

TEST(FleetNames, TopicsAreParsedLevelByLevel) {
  EXPECT_EQ(fleet::data_topic("tapline", "gw1", "ttyS0"), "tapline/gw1/ttyS0/data");
  const auto parsed = fleet::parse_topic("tapline/gw1/ttyS0/ack", "tapline");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->host, "gw1");
  EXPECT_EQ(parsed->instance, "ttyS0");
  EXPECT_TRUE(parsed->ack);
  for (const char* topic : {"tapline/gw1/ttyS0", "tapline/gw1/ttyS0/data/x", "other/gw1/ttyS0/data",
                            "tapline/../ttyS0/data", "tapline/gw1//data", "tapline/gw1/ttyS0/log",
                            "/gw1/ttyS0/data", "tapline/gw1/tty S0/data"}) {
    EXPECT_FALSE(fleet::parse_topic(topic, "tapline")) << topic;
  }
}

TEST(FleetBroker, AddressesAsUsersWriteThem) {
  struct Case {
    std::string url;
    std::string host;  // empty: refused
    int port;
    bool tls;
  };
  const std::vector<Case> cases = {
      {"mqtt://broker", "broker", 1883, false},
      {"mqtts://broker.example.org", "broker.example.org", 8883, true},
      {"mqtts://10.0.0.2:1883", "10.0.0.2", 1883, true},
      {"mqtt://gw_1:65535", "gw_1", 65535, false},
      {"mqtts://[::1]", "::1", 8883, true},
      {"mqtts://[fe80::1%eth0]:8884", "fe80::1%eth0", 8884, true},
      {"mqtt://broker:0", "", 0, false},
      {"mqtt://broker:65536", "", 0, false},
      {"mqtt://broker:", "", 0, false},
      {"mqtt://broker:8x", "", 0, false},
      {"mqtt://:1883", "", 0, false},
      {"mqtts://", "", 0, false},
      {"mqtt://user@broker", "", 0, false},
      {"mqtt://broker/", "", 0, false},
      {"mqtt://bro ker", "", 0, false},
      {"mqtt://[::1", "", 0, false},
      {"mqtt://[::1]8883", "", 0, false},
      {"mqtt://[broker]", "", 0, false},
      {"mqtt://" + std::string(254, 'a'), "", 0, false},
      {"MQTT://broker", "", 0, false},
      {"ssl://broker", "", 0, false},
      {"broker:1883", "", 0, false},
  };
  for (const Case& c : cases) {
    std::string problem;
    const auto address = fleet::parse_broker(c.url, problem);
    if (c.host.empty()) {
      EXPECT_FALSE(address) << c.url;
      EXPECT_FALSE(problem.empty()) << c.url;
      continue;
    }
    ASSERT_TRUE(address) << c.url << ": " << problem;
    EXPECT_EQ(address->host, c.host) << c.url;
    EXPECT_EQ(address->port, c.port) << c.url;
    EXPECT_EQ(address->tls, c.tls) << c.url;
    // Said in lines as a URL that reads back as the same address.
    const auto again = fleet::parse_broker(fleet::url(*address), problem);
    ASSERT_TRUE(again) << fleet::url(*address);
    EXPECT_EQ(again->host, c.host);
    EXPECT_EQ(again->port, c.port);
  }
}

TEST(FleetMessage, Crc32cOfTheStandardChecks) {
  // The check value, and iSCSI's vectors (RFC 3720, B.4): eight bytes at a time and the rest.
  std::string zeros(32, '\0'), ones(32, '\xff'), up(32, '\0'), down(32, '\0');
  for (int i = 0; i < 32; ++i) {
    up[static_cast<std::size_t>(i)] = static_cast<char>(i);
    down[static_cast<std::size_t>(i)] = static_cast<char>(31 - i);
  }
  EXPECT_EQ(fleet::crc32c("123456789"), 0xE3069283U);
  EXPECT_EQ(fleet::crc32c(zeros), 0x8A9136AAU);
  EXPECT_EQ(fleet::crc32c(ones), 0x62A8AB43U);
  EXPECT_EQ(fleet::crc32c(up), 0x46DD794EU);
  EXPECT_EQ(fleet::crc32c(down), 0x113FDB5CU);
  // Taken in two pieces, split anywhere, it is the same as whole.
  const std::string text = "123456789" + up + down;
  for (std::size_t split = 0; split <= text.size(); ++split) {
    const std::string_view whole(text);
    EXPECT_EQ(fleet::crc32c(whole.substr(split), fleet::crc32c(whole.substr(0, split))),
              fleet::crc32c(whole))
        << split;
  }
}

}  // namespace
