// Wire behaviour of the exchange snapshot records MDStock, MDIndex, MDBond and
// MDFund: exact bytes of serialized records, what a parse accepts, skips and
// rejects, merging, and the UTF-8 check on their text fields.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>

#include "MDBond.pb.h"
#include "MDFund.pb.h"
#include "MDIndex.pb.h"
#include "MDStock.pb.h"

namespace {

using com::tazq::wyq::model::ESecurityIDSource;
using com::tazq::wyq::nembrix::model::MDBond;
using com::tazq::wyq::nembrix::model::MDFund;
using com::tazq::wyq::nembrix::model::MDIndex;
using com::tazq::wyq::nembrix::model::MDStock;
using google::protobuf::Message;

// -1 as a plain (not zigzag) varint after its tag: ten bytes.
const std::string kMinusOne = "ff ff ff ff ff ff ff ff ff 01";
// The two bytes C3 28 are not valid UTF-8.
const std::string kBadUtf8 = "\xc3\x28";
constexpr ESecurityIDSource kUnnamedSource = static_cast<ESecurityIDSource>(9999);

std::string FromHex(std::string_view hex) {
  std::string out;
  int high = -1;
  for (const char c : hex) {
    if (c == ' ') continue;
    const int v = std::isdigit(static_cast<unsigned char>(c))
                      ? c - '0'
                      : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

std::string ToHex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

// Names of the declared fields that reflection reports as set; fields that
// a parse skipped never show here.
std::vector<std::string> SetFields(const Message& m) {
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  m.GetReflection()->ListFields(m, &fields);
  std::vector<std::string> names;
  for (const auto* f : fields) names.push_back(f->name());
  return names;
}

template <class R>
std::vector<typename R::value_type> Values(const R& repeated) {
  return {repeated.begin(), repeated.end()};
}

using Build = std::function<std::unique_ptr<Message>()>;
using Check = std::function<void(const Message&)>;

template <class M>
Build Make(std::function<void(M&)> fill) {
  return [fill] {
    auto m = std::make_unique<M>();
    fill(*m);
    return std::unique_ptr<Message>(std::move(m));
  };
}

template <class M>
Check As(std::function<void(const M&)> check) {
  return [check](const Message& m) { check(dynamic_cast<const M&>(m)); };
}

// Collects protobuf's log lines while alive; restores the previous handler.
class LogCapture {
 public:
  LogCapture() : previous_(google::protobuf::SetLogHandler(&Append)) { Text().clear(); }
  ~LogCapture() { google::protobuf::SetLogHandler(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  static std::string& Text() {
    static std::string text;
    return text;
  }

 private:
  static void Append(google::protobuf::LogLevel, const char*, int, const std::string& line) {
    Text() += line;
    Text() += '\n';
  }
  google::protobuf::LogHandler* previous_;
};

struct SerializeCase {
  const char* name;
  Build build;
  std::string want_hex;
};

struct ParseCase {
  const char* name;
  const Message& prototype;
  std::string input_hex;
  bool want_ok;
  Check check;  // run on the parsed record when the parse succeeds
};

struct MergeCase {
  const char* name;
  Build target;
  Build source;
  Check check;  // run on the target after the merge
};

struct Utf8Case {
  const char* name;
  Build build;  // a record holding invalid UTF-8 in one text field
  const char* full_name;
};

TEST(ExchangeSnapshotRecords, WireFormat) {
  const SerializeCase serialize_cases[] = {
      {"MDStock all zero writes nothing", Make<MDStock>([](MDStock&) {}), ""},
      {"MDIndex all zero writes nothing", Make<MDIndex>([](MDIndex&) {}), ""},
      {"MDBond all zero writes nothing", Make<MDBond>([](MDBond&) {}), ""},
      {"MDFund all zero writes nothing", Make<MDFund>([](MDFund&) {}), ""},
      {"MDStock writes fields in ascending number order", Make<MDStock>([](MDStock& m) {
         m.set_channelno(1);
         m.set_lastpx(5);
         m.set_tazqsecurityid("A");
       }),
       "0a 01 41 70 05 90 03 01"},
      {"MDStock negative DiffPx1 is a ten-byte varint",
       Make<MDStock>([](MDStock& m) { m.set_diffpx1(-1); }), "98 01 " + kMinusOne},
      {"MDStock negative DataMultiplePowerOf10 is a ten-byte varint",
       Make<MDStock>([](MDStock& m) { m.set_datamultiplepowerof10(-1); }), "f8 04 " + kMinusOne},
      {"MDStock BuyPriceQueue is one packed field with key 410", Make<MDStock>([](MDStock& m) {
         for (const int64_t v : {1, 2, 3}) m.add_buypricequeue(v);
       }),
       "9a 03 03 01 02 03"},
      {"MDStock NorminalPx is 37 and ExchangeDate 43", Make<MDStock>([](MDStock& m) {
         m.set_norminalpx(1);
         m.set_exchangedate(1);
       }),
       "a8 02 01 d8 02 01"},
      {"MDStock keeps an unnamed securityIDSource",
       Make<MDStock>([](MDStock& m) { m.set_securityidsource(kUnnamedSource); }), "30 8f 4e"},
      {"MDIndex ChannelNo is 19", Make<MDIndex>([](MDIndex& m) { m.set_channelno(1); }),
       "98 01 01"},
      {"MDIndex negative DataMultiplePowerOf10 at 28",
       Make<MDIndex>([](MDIndex& m) { m.set_datamultiplepowerof10(-2); }),
       "e0 01 fe ff ff ff ff ff ff ff ff 01"},
      {"MDBond negative settlement type inside a packed list",
       Make<MDBond>([](MDBond& m) { m.add_buysettltypequeue(-1); }), "f2 03 0a " + kMinusOne},
      {"MDBond NorminalPx is 59", Make<MDBond>([](MDBond& m) { m.set_norminalpx(1); }), "d8 03 01"},
      {"MDBond negative DiffPx1 is a ten-byte varint",
       Make<MDBond>([](MDBond& m) { m.set_diffpx1(-1); }), "98 01 " + kMinusOne},
      {"MDFund IOPV, ExchangeDate and NorminalPx use the fund's numbers",
       Make<MDFund>([](MDFund& m) {
         m.set_norminalpx(1);
         m.set_exchangedate(1);
         m.set_iopv(1);
       }),
       "a8 02 01 e8 02 01 d8 03 01"},
      {"MDFund negative DataMultiplePowerOf10 is a ten-byte varint",
       Make<MDFund>([](MDFund& m) { m.set_datamultiplepowerof10(-1); }), "f8 04 " + kMinusOne},
      {"MDFund BuyPriceQueue is one packed field with key 410", Make<MDFund>([](MDFund& m) {
         for (const int64_t v : {1, 2, 3}) m.add_buypricequeue(v);
       }),
       "9a 03 03 01 02 03"},
  };
  for (const auto& c : serialize_cases) {
    SCOPED_TRACE(c.name);
    const auto record = c.build();
    const std::string bytes = record->SerializeAsString();
    EXPECT_EQ(ToHex(bytes), ToHex(FromHex(c.want_hex)));
    std::unique_ptr<Message> back(record->New());
    EXPECT_TRUE(back->ParseFromString(bytes));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*record, *back));
  }

  const ParseCase parse_cases[] = {
      {"MDStock accepts queue values as single varints", MDStock::default_instance(),
       "98 03 01 98 03 02 98 03 03", true, As<MDStock>([](const MDStock& m) {
         EXPECT_EQ(Values(m.buypricequeue()), (std::vector<int64_t>{1, 2, 3}));
         EXPECT_EQ(ToHex(m.SerializeAsString()), "9a 03 03 01 02 03");
       })},
      {"MDStock appends several packed blocks in order", MDStock::default_instance(),
       "9a 03 02 01 02 9a 03 01 03", true, As<MDStock>([](const MDStock& m) {
         EXPECT_EQ(Values(m.buypricequeue()), (std::vector<int64_t>{1, 2, 3}));
       })},
      {"MDStock mixes single and packed queue values", MDStock::default_instance(),
       "98 03 07 9a 03 01 08", true, As<MDStock>([](const MDStock& m) {
         EXPECT_EQ(Values(m.buypricequeue()), (std::vector<int64_t>{7, 8}));
       })},
      {"MDStock skips fields 48, 49 and 59", MDStock::default_instance(),
       "70 05 80 03 01 88 03 01 d8 03 01", true, As<MDStock>([](const MDStock& m) {
         EXPECT_EQ(m.lastpx(), 5);
         EXPECT_EQ(m.norminalpx(), 0);
         EXPECT_EQ(SetFields(m), std::vector<std::string>{"LastPx"});
       })},
      {"MDStock skips LastPx sent length-delimited", MDStock::default_instance(), "72 01 05 78 02",
       true, As<MDStock>([](const MDStock& m) {
         EXPECT_EQ(m.lastpx(), 0);
         EXPECT_EQ(SetFields(m), std::vector<std::string>{"OpenPx"});
       })},
      {"MDStock keeps the later LastPx", MDStock::default_instance(), "70 01 70 02", true,
       As<MDStock>([](const MDStock& m) { EXPECT_EQ(m.lastpx(), 2); })},
      {"MDStock reads a negative DiffPx1", MDStock::default_instance(), "98 01 " + kMinusOne, true,
       As<MDStock>([](const MDStock& m) { EXPECT_EQ(m.diffpx1(), -1); })},
      {"MDStock carries an unnamed securityIDSource", MDStock::default_instance(), "30 8f 4e", true,
       As<MDStock>([](const MDStock& m) {
         EXPECT_EQ(static_cast<int>(m.securityidsource()), 9999);
         EXPECT_EQ(ToHex(m.SerializeAsString()), "30 8f 4e");
       })},
      {"MDStock parses zero bytes to the empty record", MDStock::default_instance(), "", true,
       As<MDStock>([](const MDStock& m) { EXPECT_TRUE(SetFields(m).empty()); })},
      {"MDStock rejects invalid UTF-8 in TradingHaltReason", MDStock::default_instance(),
       "da 04 02 c3 28", false, nullptr},
      {"MDStock rejects a tag without its value", MDStock::default_instance(), "70", false,
       nullptr},
      {"MDStock rejects a length past the end", MDStock::default_instance(), "0a 05 41", false,
       nullptr},
      {"MDStock rejects an eleven-byte varint", MDStock::default_instance(),
       "70 ff ff ff ff ff ff ff ff ff ff 01", false, nullptr},
      {"MDStock rejects a packed block longer than its input", MDStock::default_instance(),
       "9a 03 05 01 02", false, nullptr},
      {"MDIndex skips field 29", MDIndex::default_instance(), "e8 01 01 70 05", true,
       As<MDIndex>([](const MDIndex& m) {
         EXPECT_EQ(m.lastpx(), 5);
         EXPECT_EQ(SetFields(m), std::vector<std::string>{"LastPx"});
       })},
      {"MDIndex skips LastPx sent length-delimited", MDIndex::default_instance(), "72 01 05", true,
       As<MDIndex>([](const MDIndex& m) {
         EXPECT_EQ(m.lastpx(), 0);
         EXPECT_TRUE(SetFields(m).empty());
       })},
      {"MDIndex carries an unnamed securityIDSource", MDIndex::default_instance(), "30 8f 4e", true,
       As<MDIndex>([](const MDIndex& m) {
         EXPECT_EQ(static_cast<int>(m.securityidsource()), 9999);
         EXPECT_EQ(ToHex(m.SerializeAsString()), "30 8f 4e");
       })},
      {"MDIndex rejects invalid UTF-8 in TradingPhaseCode", MDIndex::default_instance(),
       "2a 02 c3 28", false, nullptr},
      {"MDBond appends two packed SellYieldQueue blocks", MDBond::default_instance(),
       "8a 04 02 01 02 8a 04 02 03 04", true, As<MDBond>([](const MDBond& m) {
         EXPECT_EQ(Values(m.sellyieldqueue()), (std::vector<int64_t>{1, 2, 3, 4}));
       })},
      {"MDBond accepts queue values as single varints", MDBond::default_instance(),
       "98 03 01 98 03 02 98 03 03", true, As<MDBond>([](const MDBond& m) {
         EXPECT_EQ(Values(m.buypricequeue()), (std::vector<int64_t>{1, 2, 3}));
         EXPECT_EQ(ToHex(m.SerializeAsString()), "9a 03 03 01 02 03");
       })},
      {"MDBond does not pair prices with quantities", MDBond::default_instance(),
       "9a 03 05 01 02 03 04 05", true, As<MDBond>([](const MDBond& m) {
         EXPECT_EQ(m.buypricequeue_size(), 5);
         EXPECT_EQ(m.buyorderqtyqueue_size(), 0);
       })},
      {"MDBond reads a single negative settlement type", MDBond::default_instance(),
       "f0 03 " + kMinusOne, true, As<MDBond>([](const MDBond& m) {
         EXPECT_EQ(Values(m.buysettltypequeue()), (std::vector<int32_t>{-1}));
       })},
      {"MDBond skips field 93", MDBond::default_instance(), "e8 05 01 70 05", true,
       As<MDBond>([](const MDBond& m) {
         EXPECT_EQ(m.lastpx(), 5);
         EXPECT_EQ(SetFields(m), std::vector<std::string>{"LastPx"});
       })},
      {"MDBond skips LastPx sent length-delimited", MDBond::default_instance(), "72 01 05", true,
       As<MDBond>([](const MDBond& m) { EXPECT_TRUE(SetFields(m).empty()); })},
      {"MDBond rejects invalid UTF-8 in SubTradingPhaseCode3", MDBond::default_instance(),
       "fa 04 02 c3 28", false, nullptr},
      {"MDFund skips fields 47, 48 and 49", MDFund::default_instance(),
       "f8 02 01 80 03 01 88 03 01 a8 02 05", true, As<MDFund>([](const MDFund& m) {
         EXPECT_EQ(m.iopv(), 5);
         EXPECT_EQ(SetFields(m), std::vector<std::string>{"IOPV"});
       })},
      {"MDFund skips IOPV sent length-delimited", MDFund::default_instance(), "aa 02 01 05", true,
       As<MDFund>([](const MDFund& m) {
         EXPECT_EQ(m.iopv(), 0);
         EXPECT_TRUE(SetFields(m).empty());
       })},
      {"MDFund reads NorminalPx under key 472", MDFund::default_instance(), "d8 03 07", true,
       As<MDFund>([](const MDFund& m) { EXPECT_EQ(m.norminalpx(), 7); })},
      {"MDStock does not read key 472 as NorminalPx", MDStock::default_instance(), "d8 03 07", true,
       As<MDStock>([](const MDStock& m) {
         EXPECT_EQ(m.norminalpx(), 0);
         EXPECT_TRUE(SetFields(m).empty());
       })},
      {"MDFund mixes single and packed queue values", MDFund::default_instance(),
       "98 03 01 9a 03 01 02", true, As<MDFund>([](const MDFund& m) {
         EXPECT_EQ(Values(m.buypricequeue()), (std::vector<int64_t>{1, 2}));
       })},
      {"MDFund rejects invalid UTF-8 in MarketPhaseCode", MDFund::default_instance(),
       "c2 04 02 c3 28", false, nullptr},
  };
  for (const auto& c : parse_cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Message> record(c.prototype.New());
    const LogCapture quiet;  // invalid input is expected to be logged
    const bool ok = record->ParseFromString(FromHex(c.input_hex));
    EXPECT_EQ(ok, c.want_ok);
    if (ok && c.want_ok && c.check) c.check(*record);
  }

  const MergeCase merge_cases[] = {
      {"MDStock merge keeps set target fields and appends queues", Make<MDStock>([](MDStock& m) {
         m.set_lastpx(7);
         m.set_tazqsecurityid("X");
         m.add_buypricequeue(3);
       }),
       Make<MDStock>([](MDStock& m) { m.add_buypricequeue(5); }), As<MDStock>([](const MDStock& m) {
         EXPECT_EQ(m.lastpx(), 7);
         EXPECT_EQ(m.tazqsecurityid(), "X");
         EXPECT_EQ(Values(m.buypricequeue()), (std::vector<int64_t>{3, 5}));
       })},
      {"MDIndex merge copies only set source fields",
       Make<MDIndex>([](MDIndex& m) { m.set_lastpx(7); }),
       Make<MDIndex>([](MDIndex& m) { m.set_tradingphasecode("T"); }),
       As<MDIndex>([](const MDIndex& m) {
         EXPECT_EQ(m.lastpx(), 7);
         EXPECT_EQ(m.tradingphasecode(), "T");
       })},
      {"MDBond merge overwrites set fields and appends lists", Make<MDBond>([](MDBond& m) {
         m.set_lastpx(1);
         m.add_sellyieldqueue(1);
       }),
       Make<MDBond>([](MDBond& m) {
         m.set_lastpx(9);
         m.add_sellyieldqueue(2);
       }),
       As<MDBond>([](const MDBond& m) {
         EXPECT_EQ(m.lastpx(), 9);
         EXPECT_EQ(Values(m.sellyieldqueue()), (std::vector<int64_t>{1, 2}));
       })},
      {"MDFund merge leaves fields the source lacks", Make<MDFund>([](MDFund& m) {
         m.set_iopv(4);
         m.set_marketphasecode("M");
       }),
       Make<MDFund>([](MDFund& m) { m.set_preiopv(3); }), As<MDFund>([](const MDFund& m) {
         EXPECT_EQ(m.iopv(), 4);
         EXPECT_EQ(m.preiopv(), 3);
         EXPECT_EQ(m.marketphasecode(), "M");
       })},
  };
  for (const auto& c : merge_cases) {
    SCOPED_TRACE(c.name);
    const auto target = c.target();
    target->MergeFrom(*c.source());
    c.check(*target);
  }

  const Utf8Case utf8_cases[] = {
      {"MDStock TradingPhaseCode",
       Make<MDStock>([](MDStock& m) { m.set_tradingphasecode(kBadUtf8); }),
       "com.tazq.wyq.nembrix.model.MDStock.TradingPhaseCode"},
      {"MDIndex TradingPhaseCode",
       Make<MDIndex>([](MDIndex& m) { m.set_tradingphasecode(kBadUtf8); }),
       "com.tazq.wyq.nembrix.model.MDIndex.TradingPhaseCode"},
      {"MDBond TradingHaltReason",
       Make<MDBond>([](MDBond& m) { m.set_tradinghaltreason(kBadUtf8); }),
       "com.tazq.wyq.nembrix.model.MDBond.TradingHaltReason"},
      {"MDFund MarketPhaseCode", Make<MDFund>([](MDFund& m) { m.set_marketphasecode(kBadUtf8); }),
       "com.tazq.wyq.nembrix.model.MDFund.MarketPhaseCode"},
  };
  for (const auto& c : utf8_cases) {
    SCOPED_TRACE(c.name);
    const auto record = c.build();
    std::string bytes;
    {
      const LogCapture log;
      // Writing only reports the bad text and writes it unchanged.
      EXPECT_TRUE(record->SerializeToString(&bytes));
      EXPECT_NE(bytes.find(kBadUtf8), std::string::npos);
      EXPECT_NE(LogCapture::Text().find(c.full_name), std::string::npos) << LogCapture::Text();
    }
    const LogCapture log;
    std::unique_ptr<Message> back(record->New());
    EXPECT_FALSE(back->ParseFromString(bytes));
    EXPECT_NE(LogCapture::Text().find(c.full_name), std::string::npos) << LogCapture::Text();
  }
}

}  // namespace
