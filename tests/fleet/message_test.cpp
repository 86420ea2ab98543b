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

// Builds a version 2 message whose two runs cover the bytes: 200 bytes become runs of 3 and 197.
// Below 3 bytes the second count wraps around, so callers that pass "x" replace the runs
// afterwards.
fleet::Frame data_frame(const std::string& bytes) {
  fleet::Frame frame;
  frame.machine_id = "0123456789abcdef0123456789abcdef";
  frame.host = "gw-17.site_a";
  frame.instance = "ttyUSB0";
  frame.after = {"20261215T084425Z", 4096};
  frame.at = {"20261215T084425Z", 4096};
  // The second time lies before the first and below zero, so every message built here also carries
  // a backward step and a negative time.
  frame.runs = {{1797076800123, 3}, {-5, static_cast<std::uint32_t>(bytes.size() - 3)}};
  // Comes after the runs are set, because version 2 stores the times together with the bytes.
  fleet::store_data(frame, bytes);
  return frame;
}

// The same message as a shipper not yet upgraded sends it: the times beside the bytes.
fleet::Frame version_1(const std::string& bytes) {
  fleet::Frame frame = data_frame(bytes);
  frame.version = 1;
  frame.compressed = false;
  // Overwrites the contents that version 2 stored with the plain bytes. The two sizes below
  // describe times held inside the contents, so they go back to zero.
  frame.stored = bytes;
  frame.run_count = frame.runs_size = 0;
  return frame;
}

// Refused as the collector refuses: when decoded, or when opened.
bool refused(const std::string& wire, std::string& problem) {
  const auto frame = fleet::decode(wire, problem);
  // A gap has no contents to open, so decoding alone decides. Whichever step refuses leaves its
  // reason in `problem`.
  return !frame || (frame->kind == fleet::Kind::data && !fleet::open_data(*frame, problem));
}

TEST(FleetMessage, ReadsBackWhatWasWritten) {
  const std::string repetitive(5000, 'x');
  // The length is given because the NUL in the middle would otherwise end the string after two
  // bytes.
  const std::string binary("\x01\xff\x00z\n\r", 6);
  for (const std::string& bytes : {repetitive, binary}) {
    for (const fleet::Frame& frame : {data_frame(bytes), version_1(bytes)}) {
      SCOPED_TRACE(std::to_string(frame.version) + ", " + std::to_string(bytes.size()) + " bytes");
      if (frame.version == 2) {
        // The 100 merely separates the two samples: 5000 equal bytes shrink, 6 mixed ones do not.
        // It is no threshold of the format.
        EXPECT_EQ(frame.compressed, bytes.size() > 100) << "only if smaller";
      }
      std::string problem;
      const auto back = fleet::decode(fleet::encode(frame), problem);
      ASSERT_TRUE(back) << problem;
      EXPECT_EQ(back->version, frame.version);
      EXPECT_EQ(back->after, frame.after);
      EXPECT_EQ(back->at, frame.at);
      EXPECT_EQ(back->host, frame.host);
      EXPECT_EQ(back->machine_id, frame.machine_id);
      const auto contents = fleet::open_data(*back, problem);
      ASSERT_TRUE(contents) << problem;
      EXPECT_EQ(contents->data(), bytes);
      EXPECT_EQ(contents->runs, frame.runs);
      // Encoding the decoded message again must give the same wire bytes, which also covers fields
      // not compared above, such as the instance.
      EXPECT_EQ(fleet::encode(*back), fleet::encode(frame));
    }
  }
  fleet::Frame gap = data_frame("abcd");
  // A gap stands for bytes that are missing, so the runs and contents taken over from the data
  // message are emptied.
  gap.kind = fleet::Kind::gap;
  gap.runs.clear();
  gap.stored.clear();
  gap.compressed = false;
  // The position moves to another stem at offset 0, the one offset at which a new part may begin.
  gap.at = {"20261215T090000Z", 0};
  // The largest value shows that the size crosses the wire in full 64 bits.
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

TEST(FleetMessage, TimesAreReadBackWhateverTheirSteps) {
  // Times are written as steps from the one before. From INT64_MIN to INT64_MAX the step is 2^64 -
  // 1, which no signed 64-bit value holds, so encoder and decoder have to agree on wrapping
  // arithmetic.
  const std::vector<std::vector<fleet::Run>> cases = {
      {{1797076800123, 1}},
      {{0, 1}, {0, 1}},                                   // no step
      {{100, 5}, {-100, 7}, {100, 1}},                    // back and on again
      {{INT64_MIN, 1}, {INT64_MAX, UINT32_MAX}},          // the widest step there is
      {{INT64_MAX, 2}, {INT64_MIN, 3}, {-1, 4}, {0, 1}},  // and across every sign
  };
  for (const auto& runs : cases) {
    const std::string bytes = fleet::encode_runs(runs);
    // The encoded bytes do not carry the number of runs; it is passed separately, and the bytes
    // must hold exactly that many.
    EXPECT_EQ(fleet::decode_runs(bytes, static_cast<std::uint32_t>(runs.size())), runs);
    // A time the shipper takes 100 ms after the one before costs two bytes, not twelve.
    EXPECT_LE(bytes.size(), runs.size() * fleet::max_run_bytes);
  }
  // With zigzag varints 1000 becomes 2000 and the step of 100 becomes 200. Both lie between 128
  // and 16383, as 1152 does, so each of the four numbers takes two bytes.
  EXPECT_EQ(fleet::encode_runs({{1000, 1152}, {1100, 1152}}).size(), 2U + 2U + 2U + 2U);
  struct Bad {
    const char* what;
    std::string bytes;
    std::uint32_t count;
  };
  // Each entry breaks one rule. The longer form is refused although it has a value, so that a list
  // of runs has a single encoding. Nine full bytes supply 63 bits, so the 2 after them lands on
  // bit 64; in the last entry the 0x10 is shifted by 28 and gives 2^32, one more than a 32-bit
  // count holds.
  const std::vector<Bad> bad = {
      {"fewer runs than said", fleet::encode_runs({{5, 1}}), 2},
      {"more bytes than the runs said", fleet::encode_runs({{5, 1}}) + "\x01", 1},
      {"a count of nothing", std::string("\x0a\x00", 2), 1},
      {"a varint in a longer form than needed", std::string("\x8a\x00\x01", 3), 1},
      {"a varint past 64 bits", std::string(9, '\xff') + "\x02\x01", 1},
      {"a varint that does not end", std::string(12, '\xff'), 1},
      {"a count past 32 bits", std::string("\x02\x80\x80\x80\x80\x10", 6), 1},
  };
  for (const Bad& b : bad) EXPECT_FALSE(fleet::decode_runs(b.bytes, b.count)) << b.what;
}

TEST(FleetMessage, RefusesEveryCutAndEveryFlippedBit) {
  for (const fleet::Frame& frame :
       {data_frame("some bytes of a stream\n"), version_1("some bytes of a stream\n")}) {
    const std::string wire = fleet::encode(frame);
    std::string problem;
    for (std::size_t size = 0; size < wire.size(); ++size) {
      // Covers every proper prefix, from the empty message to the one lacking its last byte.
      EXPECT_FALSE(fleet::decode(wire.substr(0, size), problem)) << "cut at " << size;
    }
    // A flipped bit in the contents leaves the layout intact, so only a checksum can reveal it.
    // Decoding alone must refuse here, before anything is opened.
    for (std::size_t bit = 0; bit < wire.size() * 8; ++bit) {
      std::string flipped = wire;
      flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
      EXPECT_FALSE(fleet::decode(flipped, problem)) << "bit " << bit;
    }
    // One byte too many is refused as well; a message must fill its wire bytes exactly.
    EXPECT_FALSE(fleet::decode(wire + "x", problem));
  }
}

TEST(FleetMessage, RefusesWhatLiesAboutItself) {
  struct Case {
    const char* what;
    void (*spoil)(fleet::Frame&);
  };
  // Each made on a message of version 2 and of version 1, stored again after the spoiling where
  // it changes the times or the bytes.
  const std::vector<Case> cases = {
      {"times that do not cover the bytes", [](fleet::Frame& f) { f.runs[1].count += 1; }},
      {"an empty time",
       [](fleet::Frame& f) {
         // A count of zero leaves the sum of the counts right, so only a rule against empty runs
         // can catch it.
         f.runs.push_back({1, 0});
       }},
      {"no times at all", [](fleet::Frame& f) { f.runs.clear(); }},
      {"a stem that is a path", [](fleet::Frame& f) { f.at.stem = "../20261215T084425Z"; }},
      {"a host that is a path", [](fleet::Frame& f) { f.host = "../etc"; }},
      {"an instance with a slash", [](fleet::Frame& f) { f.instance = "a/b"; }},
      {"a machine id that is not hex", [](fleet::Frame& f) { f.machine_id = "machine\n"; }},
      {"a later part not at its start",
       [](fleet::Frame& f) {
         // `at` names another stem than `after`, and a new part has to start at offset 0, not 5.
         f.at = {"20261215T090000Z", 5};
       }},
      {"a position before its own",
       [](fleet::Frame& f) {
         // The stem is the same as in `after`, but offset 1 lies before the 4096 already reached.
         f.at = {"20261215T084425Z", 1};
       }},
      {"no part",
       [](fleet::Frame& f) {
         f.at = {"", 0};
       }},
      {"an offset before any part",
       [](fleet::Frame& f) {
         // An empty stem in `after` means no part yet, so an offset of 9 has nothing to count
         // from.
         f.after = {"", 9};
       }},
  };
  const std::string bytes(200, 'q');
  for (const Case& c : cases) {
    // The frame is a copy, so each case spoils a fresh message and exactly one thing is wrong with
    // it.
    for (fleet::Frame frame : {data_frame(bytes), version_1(bytes)}) {
      c.spoil(frame);
      // In version 2 spoiled runs reach the wire only if they are stored again. A version 1
      // message carries them beside the bytes and needs no such step.
      if (frame.version == 2) fleet::store_data(frame, bytes);
      std::string problem;
      EXPECT_TRUE(refused(fleet::encode(frame), problem))
          << c.what << ", version " << +frame.version;
      EXPECT_FALSE(problem.empty()) << c.what;
    }
  }
  // Version 2's sizes of the times, said beside the contents, against the contents.
  const std::vector<Case> sizes = {
      {"one time more than the contents hold", [](fleet::Frame& f) { ++f.run_count; }},
      {"one time fewer", [](fleet::Frame& f) { --f.run_count; }},
      {"the times one byte longer", [](fleet::Frame& f) { ++f.runs_size; }},
      {"the times one byte shorter", [](fleet::Frame& f) { --f.runs_size; }},
      {"more times than bytes", [](fleet::Frame& f) { f.run_count = f.data_size + 1; }},
  };
  for (const Case& c : sizes) {
    for (const bool compressed : {false, true}) {
      // Four bytes are too few to shrink and 200 equal ones do shrink, so the assertion below
      // makes sure that both ways of storing are tested.
      fleet::Frame frame = data_frame(compressed ? bytes : "\x01\x02\x03\x04");
      ASSERT_EQ(frame.compressed, compressed);
      // Not stored again afterwards: that would work the sizes out anew and remove the lie.
      c.spoil(frame);
      std::string problem;
      EXPECT_TRUE(refused(fleet::encode(frame), problem))
          << c.what << ", compressed " << compressed;
    }
  }
}

TEST(FleetMessage, OpensNoMoreThanItDeclares) {
  // 8 MiB of zeros compress to a few hundred bytes: declared as they are, over the cap; declared
  // small, a lie that the frame's own header gives away.
  for (const std::uint8_t version : {1, 2}) {
    fleet::Frame bomb = data_frame("x");
    // One run over all 8388608 bytes keeps the times consistent, so that the size is what gets
    // refused.
    bomb.runs = {{1, 8 << 20}};
    fleet::store_data(bomb, std::string(8 << 20, '\0'));
    ASSERT_TRUE(bomb.compressed);
    if (version == 1) {
      fleet::Frame old = version_1("x");
      old.runs = bomb.runs;
      old.data_size = bomb.data_size;
      old.compressed = true;
      old.stored = bomb.stored;  // some 8 MiB of zeros in it, not what version 1 holds: a lie
      bomb = old;
    }
    std::string problem;
    // The declared size is enough for decoding to refuse; `open_data` is not reached. The plus
    // makes the version print as a number and not as a character.
    EXPECT_FALSE(fleet::decode(fleet::encode(bomb), problem)) << +version;
    EXPECT_NE(problem.find("over its size"), std::string::npos) << problem;

    fleet::Frame liar = bomb;
    liar.data_size = 1000;
    // The run shrinks along with the declared size. Otherwise the times would not cover the bytes,
    // and the message could be refused for that instead.
    liar.runs = {{1, 1000}};
    const auto decoded = fleet::decode(fleet::encode(liar), problem);
    // Nothing in the declared sizes is out of bounds now, so decoding must accept the message and
    // leave the refusal to `open_data`.
    ASSERT_TRUE(decoded) << problem;
    EXPECT_FALSE(fleet::open_data(*decoded, problem)) << +version;
    // The exact reason matters: it shows that the compressed size was checked, and not some other
    // rule that happened to fail.
    EXPECT_EQ(problem, "damaged: compressed size");
  }
}

TEST(FleetNames, OnlyPlainNamesOfBoundedLength) {
  struct Case {
    std::string name;
    bool valid;
  };
  // Names become levels of a topic, where a slash separates and + and # are MQTT wildcards, and
  // dots could climb out of a directory. The limit is tested on both sides: 64 characters pass, 65
  // do not.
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
  // A stem may end in an underscore and a number; an extension is not part of it.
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
  // One rule is broken at a time: a level too few or too many, a foreign or empty root, a name
  // that `valid_name` refuses, an empty level, and a last level that is neither data nor ack.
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
  // The scheme alone decides on TLS, even with port 1883 written out; without a port it also picks
  // 1883 or 8883. Brackets are for IPv6 addresses, whose colons could not be told from the one
  // before the port.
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
      // A refused address has no fields to compare.
      continue;
    }
    ASSERT_TRUE(address) << c.url << ": " << problem;
    // The host is kept without brackets, so `url` has to put them back for an IPv6 address, or the
    // second parse below would fail.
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
  // One string counts up from 0 to 31, the other down from 31 to 0.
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
  // The text has 73 bytes, so the pieces take every length from 0 to 73 and end at every offset
  // within a group of eight. At split 0 the CRC of nothing is passed on, so it must equal the
  // default starting value.
  for (std::size_t split = 0; split <= text.size(); ++split) {
    const std::string_view whole(text);
    // The second argument is the CRC of what came before, so the first piece has to be computed
    // first.
    EXPECT_EQ(fleet::crc32c(whole.substr(split), fleet::crc32c(whole.substr(0, split))),
              fleet::crc32c(whole))
        << split;
  }
}

}  // namespace
