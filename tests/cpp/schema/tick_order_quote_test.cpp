// Wire behaviour of the warrant snapshot and of the trade, order, simple tick,
// quote, grey-market and US order, quote and trade records: exact bytes of
// serialized records, what a parse accepts, skips and rejects, merging, and the
// UTF-8 check on their text fields.

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>

#include "MDHKGreyMarket.pb.h"
#include "MDOrder.pb.h"
#include "MDQuote.pb.h"
#include "MDSimpleTick.pb.h"
#include "MDTransaction.pb.h"
#include "MDUSAOrder.pb.h"
#include "MDUSAQuote.pb.h"
#include "MDUSATransaction.pb.h"
#include "MDWarrant.pb.h"

namespace {

using com::tazq::wyq::nembrix::model::MDCashBondQuote;
using com::tazq::wyq::nembrix::model::MDFxBestQuote;
using com::tazq::wyq::nembrix::model::MDHKGreyMarket;
using com::tazq::wyq::nembrix::model::MDOrder;
using com::tazq::wyq::nembrix::model::MDQuote;
using com::tazq::wyq::nembrix::model::MDSimpleTick;
using com::tazq::wyq::nembrix::model::MDTransaction;
using com::tazq::wyq::nembrix::model::MDUSAOrder;
using com::tazq::wyq::nembrix::model::MDUSAQuote;
using com::tazq::wyq::nembrix::model::MDUSATransaction;
using com::tazq::wyq::nembrix::model::MDWarrant;
using google::protobuf::Message;
using MarketEntry = MDHKGreyMarket::MarketEntry;

// -1 as a plain (not zigzag) varint after its tag: ten bytes.
const std::string kMinusOne = "ff ff ff ff ff ff ff ff ff 01";
// The two bytes C3 28 are not valid UTF-8.
const std::string kBadUtf8 = "\xc3\x28";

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

TEST(TickOrderQuoteRecords, WireFormat) {
  const SerializeCase serialize_cases[] = {
      {"MDWarrant all zero writes nothing", Make<MDWarrant>([](MDWarrant&) {}), ""},
      {"MDWarrant BuyPriceQueue 1, 2 is one packed field", Make<MDWarrant>([](MDWarrant& m) {
         m.add_buypricequeue(1);
         m.add_buypricequeue(2);
       }),
       "9a 03 02 01 02"},
      {"MDWarrant queue holding -1 takes 13 bytes",
       Make<MDWarrant>([](MDWarrant& m) { m.add_buypricequeue(-1); }), "9a 03 0a " + kMinusOne},
      {"MDWarrant negative DataMultiplePowerOf10 is a ten-byte varint",
       Make<MDWarrant>([](MDWarrant& m) { m.set_datamultiplepowerof10(-2); }),
       "f8 04 fe ff ff ff ff ff ff ff ff 01"},
      {"MDWarrant OpenPx has a one-byte tag",
       Make<MDWarrant>([](MDWarrant& m) { m.set_openpx(1); }), "78 01"},
      {"MDWarrant ClosePx is the first two-byte tag",
       Make<MDWarrant>([](MDWarrant& m) { m.set_closepx(1); }), "80 01 01"},
      {"MDWarrant writes 42, 50, the queues, then 59", Make<MDWarrant>([](MDWarrant& m) {
         m.set_norminalpx(1);
         m.add_buypricequeue(1);
         m.set_channelno(1);
         m.set_exchangetime(1);
       }),
       "d0 02 01 90 03 01 9a 03 01 01 d8 03 01"},
      {"MDTransaction all zero writes nothing", Make<MDTransaction>([](MDTransaction&) {}), ""},
      {"MDTransaction negative TradeBSFlag is a ten-byte varint",
       Make<MDTransaction>([](MDTransaction& m) { m.set_tradebsflag(-1); }), "58 " + kMinusOne},
      {"MDTransaction TotalFacevalue is 44 and LegYield2nd 48",
       Make<MDTransaction>([](MDTransaction& m) {
         m.set_legyield2nd(1);
         m.set_totalfacevalue(5);
       }),
       "e0 02 05 80 03 01"},
      {"MDOrder all zero writes nothing", Make<MDOrder>([](MDOrder&) {}), ""},
      {"MDOrder negative OrderBSFlag is a ten-byte varint",
       Make<MDOrder>([](MDOrder& m) { m.set_orderbsflag(-1); }), "58 " + kMinusOne},
      {"MDOrder OrderNO is 15 and ApplSeqNum 16", Make<MDOrder>([](MDOrder& m) {
         m.set_applseqnum(1);
         m.set_orderno(9);
       }),
       "78 09 80 01 01"},
      {"MDSimpleTick all zero writes nothing", Make<MDSimpleTick>([](MDSimpleTick&) {}), ""},
      {"MDSimpleTick writes an all-zero ADIndicators block",
       Make<MDSimpleTick>([](MDSimpleTick& m) { m.mutable_adindicators(); }), "c2 02 00"},
      {"MDSimpleTick LowPx has a two-byte tag",
       Make<MDSimpleTick>([](MDSimpleTick& m) { m.set_lowpx(1); }), "80 01 01"},
      {"MDSimpleTick negative MDDate is a ten-byte varint",
       Make<MDSimpleTick>([](MDSimpleTick& m) { m.set_mddate(-1); }), "10 " + kMinusOne},
      {"MDSimpleTick ADIndicators field 21 is Ind1121",
       Make<MDSimpleTick>([](MDSimpleTick& m) { m.mutable_adindicators()->set_ind1121(1); }),
       "c2 02 03 a8 01 01"},
      {"MDQuote all zero writes nothing", Make<MDQuote>([](MDQuote&) {}), ""},
      {"MDCashBondQuote all zero writes nothing", Make<MDCashBondQuote>([](MDCashBondQuote&) {}),
       ""},
      {"MDFxBestQuote all zero writes nothing", Make<MDFxBestQuote>([](MDFxBestQuote&) {}), ""},
      {"MDQuote MarketDepth has a two-byte tag",
       Make<MDQuote>([](MDQuote& m) { m.set_marketdepth(1); }), "80 01 01"},
      {"MDQuote writes an empty cash-bond entry",
       Make<MDQuote>([](MDQuote& m) { m.add_mdcashbondquotes(); }), "92 01 00"},
      {"MDFxBestQuote writes empty provider texts", Make<MDFxBestQuote>([](MDFxBestQuote& m) {
         m.add_liquidproviders("");
         m.add_liquidproviders("");
       }),
       "32 00 32 00"},
      {"MDQuote negative MDDate is a ten-byte varint",
       Make<MDQuote>([](MDQuote& m) { m.set_mddate(-1); }), "10 " + kMinusOne},
      {"MDQuote writes cash-bond entries before 19 and FX entries last",
       Make<MDQuote>([](MDQuote& m) {
         m.add_mdfxbestquotes();
         m.set_datamultiplepowerof10(1);
         m.add_mdcashbondquotes();
         m.set_mdsubbooktype(1);
       }),
       "88 01 01 92 01 00 98 01 01 aa 01 00"},
      {"MDHKGreyMarket all zero writes nothing", Make<MDHKGreyMarket>([](MDHKGreyMarket&) {}), ""},
      {"MDHKGreyMarket writes an empty market entry",
       Make<MDHKGreyMarket>([](MDHKGreyMarket& m) { m.add_marketentries(); }), "4a 00"},
      {"MarketEntry ValidFlag true is the varint 1",
       Make<MarketEntry>([](MarketEntry& m) { m.set_validflag(true); }), "10 01"},
      {"MarketEntry negative ChannelType is a ten-byte varint",
       Make<MarketEntry>([](MarketEntry& m) { m.set_channeltype(-1); }), "08 " + kMinusOne},
      {"MarketEntry writes its lists between LowPx and ExchangeDateTime",
       Make<MarketEntry>([](MarketEntry& m) {
         m.set_exchangedatetime(1);
         m.add_tradeentries();
         m.add_sellorderentries();
         m.add_buyorderentries();
         m.set_lowpx(1);
       }),
       "58 01 62 00 6a 00 72 00 78 01"},
      {"MDUSAOrder all zero writes nothing", Make<MDUSAOrder>([](MDUSAOrder&) {}), ""},
      {"MDUSAOrder OrderQty 1.0 is a fixed 64-bit field",
       Make<MDUSAOrder>([](MDUSAOrder& m) { m.set_orderqty(1.0); }), "79 00 00 00 00 00 00 f0 3f"},
      {"MDUSAOrder OrderBSFlag has a two-byte tag",
       Make<MDUSAOrder>([](MDUSAOrder& m) { m.set_orderbsflag(1); }), "80 01 01"},
      {"MDUSAOrder negative OrderType is a ten-byte varint",
       Make<MDUSAOrder>([](MDUSAOrder& m) { m.set_ordertype(-1); }), "68 " + kMinusOne},
      {"MDUSAOrder Attribution is 17 and DataIndex 21", Make<MDUSAOrder>([](MDUSAOrder& m) {
         m.set_dataindex(1);
         m.set_attribution("a");
       }),
       "8a 01 01 61 a8 01 01"},
      {"MDUSAQuote all zero writes nothing", Make<MDUSAQuote>([](MDUSAQuote&) {}), ""},
      {"MDUSAQuote BidPrice 100", Make<MDUSAQuote>([](MDUSAQuote& m) { m.set_bidprice(100); }),
       "60 64"},
      {"MDUSAQuote AskSize has a two-byte tag",
       Make<MDUSAQuote>([](MDUSAQuote& m) { m.set_asksize(1); }), "80 01 01"},
      {"MDUSAQuote DataIndex is 22", Make<MDUSAQuote>([](MDUSAQuote& m) { m.set_dataindex(1); }),
       "b0 01 01"},
      {"MDUSAQuote negative BidMarket is a ten-byte varint",
       Make<MDUSAQuote>([](MDUSAQuote& m) { m.set_bidmarket(-1); }), "90 01 " + kMinusOne},
      {"MDUSATransaction all zero writes nothing", Make<MDUSATransaction>([](MDUSATransaction&) {}),
       ""},
      {"MDUSATransaction TradeType has a one-byte tag",
       Make<MDUSATransaction>([](MDUSATransaction& m) { m.set_tradetype(1); }), "78 01"},
      {"MDUSATransaction TradeBSFlag has a two-byte tag",
       Make<MDUSATransaction>([](MDUSATransaction& m) { m.set_tradebsflag(1); }), "80 01 01"},
      {"MDUSATransaction negative TradeType is a ten-byte varint",
       Make<MDUSATransaction>([](MDUSATransaction& m) { m.set_tradetype(-1); }), "78 " + kMinusOne},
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
      {"MDWarrant parses zero bytes to the empty record", MDWarrant::default_instance(), "", true,
       As<MDWarrant>([](const MDWarrant& m) { EXPECT_TRUE(SetFields(m).empty()); })},
      {"MDWarrant accepts queue values as single varints", MDWarrant::default_instance(),
       "98 03 01 98 03 02", true, As<MDWarrant>([](const MDWarrant& m) {
         EXPECT_EQ(Values(m.buypricequeue()), (std::vector<int64_t>{1, 2}));
         EXPECT_EQ(ToHex(m.SerializeAsString()), "9a 03 02 01 02");
       })},
      {"MDWarrant appends a second packed chunk", MDWarrant::default_instance(),
       "9a 03 02 01 02 9a 03 01 03", true, As<MDWarrant>([](const MDWarrant& m) {
         EXPECT_EQ(Values(m.buypricequeue()), (std::vector<int64_t>{1, 2, 3}));
       })},
      {"MDWarrant skips fields 43 to 49 and above 79", MDWarrant::default_instance(),
       "d8 02 01 88 03 01 80 05 01 70 05", true, As<MDWarrant>([](const MDWarrant& m) {
         EXPECT_EQ(m.lastpx(), 5);
         EXPECT_EQ(SetFields(m), std::vector<std::string>{"LastPx"});
       })},
      {"MDWarrant skips MDDate sent length-delimited", MDWarrant::default_instance(), "12 01 00",
       true, As<MDWarrant>([](const MDWarrant& m) {
         EXPECT_EQ(m.mddate(), 0);
         EXPECT_TRUE(SetFields(m).empty());
       })},
      {"MDWarrant keeps the later LastPx", MDWarrant::default_instance(), "70 01 70 02", true,
       As<MDWarrant>([](const MDWarrant& m) { EXPECT_EQ(m.lastpx(), 2); })},
      {"MDWarrant carries an unnamed securityType", MDWarrant::default_instance(), "38 8f 4e", true,
       As<MDWarrant>([](const MDWarrant& m) {
         EXPECT_EQ(static_cast<int>(m.securitytype()), 9999);
         EXPECT_EQ(ToHex(m.SerializeAsString()), "38 8f 4e");
       })},
      {"MDWarrant rejects invalid UTF-8 in TradingHaltReason", MDWarrant::default_instance(),
       "da 04 02 c3 28", false, nullptr},
      {"MDWarrant rejects a packed chunk longer than its input", MDWarrant::default_instance(),
       "9a 03 05 01", false, nullptr},
      {"MDTransaction reads a negative TradeBSFlag", MDTransaction::default_instance(),
       "58 " + kMinusOne, true,
       As<MDTransaction>([](const MDTransaction& m) { EXPECT_EQ(m.tradebsflag(), -1); })},
      {"MDTransaction skips field 49 and field 44 sent length-delimited",
       MDTransaction::default_instance(), "88 03 01 e0 02 05 e2 02 01 07", true,
       As<MDTransaction>([](const MDTransaction& m) {
         EXPECT_EQ(m.totalfacevalue(), 5);
         EXPECT_EQ(SetFields(m), std::vector<std::string>{"TotalFacevalue"});
       })},
      {"MDTransaction keeps the later TradePrice", MDTransaction::default_instance(), "60 01 60 02",
       true, As<MDTransaction>([](const MDTransaction& m) { EXPECT_EQ(m.tradeprice(), 2); })},
      {"MDTransaction carries unnamed enum values", MDTransaction::default_instance(),
       "28 8f 4e 30 8f 4e", true, As<MDTransaction>([](const MDTransaction& m) {
         EXPECT_EQ(static_cast<int>(m.securityidsource()), 9999);
         EXPECT_EQ(static_cast<int>(m.securitytype()), 9999);
         EXPECT_EQ(ToHex(m.SerializeAsString()), "28 8f 4e 30 8f 4e");
       })},
      {"MDTransaction rejects invalid UTF-8 in BondName", MDTransaction::default_instance(),
       "da 02 02 c3 28", false, nullptr},
      {"MDTransaction rejects a length past the end", MDTransaction::default_instance(), "0a 05 41",
       false, nullptr},
      {"MDOrder reads a negative OrderBSFlag", MDOrder::default_instance(), "58 " + kMinusOne, true,
       As<MDOrder>([](const MDOrder& m) { EXPECT_EQ(m.orderbsflag(), -1); })},
      {"MDOrder skips field 36 and field 15 sent length-delimited", MDOrder::default_instance(),
       "a0 02 01 78 09 7a 01 01", true, As<MDOrder>([](const MDOrder& m) {
         EXPECT_EQ(m.orderno(), 9);
         EXPECT_EQ(SetFields(m), std::vector<std::string>{"OrderNO"});
       })},
      {"MDOrder keeps the later OrderPrice", MDOrder::default_instance(), "48 01 48 02", true,
       As<MDOrder>([](const MDOrder& m) { EXPECT_EQ(m.orderprice(), 2); })},
      {"MDOrder carries unnamed enum values", MDOrder::default_instance(), "28 8f 4e 30 8f 4e",
       true, As<MDOrder>([](const MDOrder& m) {
         EXPECT_EQ(static_cast<int>(m.securityidsource()), 9999);
         EXPECT_EQ(static_cast<int>(m.securitytype()), 9999);
       })},
      {"MDOrder rejects invalid UTF-8 in InvestorName", MDOrder::default_instance(),
       "b2 01 02 c3 28", false, nullptr},
      {"MDSimpleTick parses zero bytes without ADIndicators", MDSimpleTick::default_instance(), "",
       true, As<MDSimpleTick>([](const MDSimpleTick& m) { EXPECT_FALSE(m.has_adindicators()); })},
      {"MDSimpleTick an empty ADIndicators block is present", MDSimpleTick::default_instance(),
       "c2 02 00", true, As<MDSimpleTick>([](const MDSimpleTick& m) {
         EXPECT_TRUE(m.has_adindicators());
         EXPECT_EQ(SetFields(m), std::vector<std::string>{"ADIndicators"});
       })},
      {"MDSimpleTick merges a second ADIndicators block", MDSimpleTick::default_instance(),
       "c2 02 02 08 01 c2 02 02 10 02", true, As<MDSimpleTick>([](const MDSimpleTick& m) {
         EXPECT_EQ(m.adindicators().ind1101(), 1);
         EXPECT_EQ(m.adindicators().ind1102(), 2);
       })},
      {"MDSimpleTick skips fields 26 to 39", MDSimpleTick::default_instance(),
       "d0 01 01 b8 02 01 80 01 01", true, As<MDSimpleTick>([](const MDSimpleTick& m) {
         EXPECT_EQ(m.lowpx(), 1);
         EXPECT_EQ(SetFields(m), std::vector<std::string>{"LowPx"});
       })},
      {"MDSimpleTick carries an unnamed securityType", MDSimpleTick::default_instance(), "38 8f 4e",
       true, As<MDSimpleTick>([](const MDSimpleTick& m) {
         EXPECT_EQ(static_cast<int>(m.securitytype()), 9999);
         EXPECT_EQ(ToHex(m.SerializeAsString()), "38 8f 4e");
       })},
      {"MDSimpleTick rejects invalid UTF-8 in TradingPhaseCode", MDSimpleTick::default_instance(),
       "2a 02 c3 28", false, nullptr},
      {"MDSimpleTick rejects a zero tag inside ADIndicators", MDSimpleTick::default_instance(),
       "c2 02 02 00 00", false, nullptr},
      {"MDQuote reads one empty cash-bond entry", MDQuote::default_instance(), "92 01 00", true,
       As<MDQuote>([](const MDQuote& m) {
         ASSERT_EQ(m.mdcashbondquotes_size(), 1);
         EXPECT_TRUE(SetFields(m.mdcashbondquotes(0)).empty());
       })},
      {"MDFxBestQuote reads two empty provider texts", MDFxBestQuote::default_instance(),
       "32 00 32 00", true, As<MDFxBestQuote>([](const MDFxBestQuote& m) {
         EXPECT_EQ(Values(m.liquidproviders()), (std::vector<std::string>{"", ""}));
       })},
      {"MDQuote skips MDDate sent length-delimited", MDQuote::default_instance(), "12 00", true,
       As<MDQuote>([](const MDQuote& m) {
         EXPECT_EQ(m.mddate(), 0);
         EXPECT_TRUE(SetFields(m).empty());
       })},
      {"MDQuote skips field 22", MDQuote::default_instance(), "b0 01 01 50 01", true,
       As<MDQuote>(
           [](const MDQuote& m) { EXPECT_EQ(SetFields(m), std::vector<std::string>{"MaxPx"}); })},
      {"MDCashBondQuote skips field 21", MDCashBondQuote::default_instance(), "a8 01 01 08 01",
       true, As<MDCashBondQuote>([](const MDCashBondQuote& m) {
         EXPECT_EQ(SetFields(m), std::vector<std::string>{"QuoteType"});
       })},
      {"MDFxBestQuote skips field 8", MDFxBestQuote::default_instance(), "40 01 08 01", true,
       As<MDFxBestQuote>([](const MDFxBestQuote& m) {
         EXPECT_EQ(SetFields(m), std::vector<std::string>{"Side"});
       })},
      {"MDQuote keeps interleaved entries in arrival order", MDQuote::default_instance(),
       "92 01 02 08 01 50 01 92 01 02 08 02", true, As<MDQuote>([](const MDQuote& m) {
         ASSERT_EQ(m.mdcashbondquotes_size(), 2);
         EXPECT_EQ(m.mdcashbondquotes(0).quotetype(), 1);
         EXPECT_EQ(m.mdcashbondquotes(1).quotetype(), 2);
         EXPECT_EQ(m.maxpx(), 1);
       })},
      {"MDQuote carries an unnamed securityIDSource", MDQuote::default_instance(), "30 8f 4e", true,
       As<MDQuote>([](const MDQuote& m) {
         EXPECT_EQ(static_cast<int>(m.securityidsource()), 9999);
         EXPECT_EQ(ToHex(m.SerializeAsString()), "30 8f 4e");
       })},
      {"MDQuote rejects invalid UTF-8 in an entry's QuoteID", MDQuote::default_instance(),
       "92 01 04 22 02 c3 28", false, nullptr},
      {"MDQuote rejects invalid UTF-8 in a provider text", MDQuote::default_instance(),
       "aa 01 04 32 02 c3 28", false, nullptr},
      {"MDQuote rejects a zero tag inside an entry", MDQuote::default_instance(), "92 01 02 00 00",
       false, nullptr},
      {"MDQuote rejects an end-group tag inside an entry", MDQuote::default_instance(),
       "92 01 01 0c", false, nullptr},
      {"MDHKGreyMarket reads one empty market entry", MDHKGreyMarket::default_instance(), "4a 00",
       true, As<MDHKGreyMarket>([](const MDHKGreyMarket& m) {
         ASSERT_EQ(m.marketentries_size(), 1);
         EXPECT_TRUE(SetFields(m.marketentries(0)).empty());
       })},
      {"MarketEntry reads any non-zero varint as true", MarketEntry::default_instance(), "10 05",
       true, As<MarketEntry>([](const MarketEntry& m) { EXPECT_TRUE(m.validflag()); })},
      {"MarketEntry reads a negative ChannelType", MarketEntry::default_instance(),
       "08 " + kMinusOne, true,
       As<MarketEntry>([](const MarketEntry& m) { EXPECT_EQ(m.channeltype(), -1); })},
      {"MDHKGreyMarket skips MDDate sent length-delimited", MDHKGreyMarket::default_instance(),
       "12 00", true, As<MDHKGreyMarket>([](const MDHKGreyMarket& m) {
         EXPECT_EQ(m.mddate(), 0);
         EXPECT_TRUE(SetFields(m).empty());
       })},
      {"MDHKGreyMarket skips field 11", MDHKGreyMarket::default_instance(), "58 01 40 05", true,
       As<MDHKGreyMarket>([](const MDHKGreyMarket& m) {
         EXPECT_EQ(SetFields(m), std::vector<std::string>{"ApplSeqNum"});
       })},
      {"MarketEntry skips field 16", MarketEntry::default_instance(), "80 01 01 08 01", true,
       As<MarketEntry>([](const MarketEntry& m) {
         EXPECT_EQ(SetFields(m), std::vector<std::string>{"ChannelType"});
       })},
      {"MDHKGreyMarket carries an unnamed securityIDSource", MDHKGreyMarket::default_instance(),
       "30 8f 4e", true, As<MDHKGreyMarket>([](const MDHKGreyMarket& m) {
         EXPECT_EQ(static_cast<int>(m.securityidsource()), 9999);
         EXPECT_EQ(ToHex(m.SerializeAsString()), "30 8f 4e");
       })},
      {"MDHKGreyMarket keeps the later ApplSeqNum and every entry in order",
       MDHKGreyMarket::default_instance(), "40 01 4a 02 08 01 40 02 4a 02 08 02", true,
       As<MDHKGreyMarket>([](const MDHKGreyMarket& m) {
         EXPECT_EQ(m.applseqnum(), 2);
         ASSERT_EQ(m.marketentries_size(), 2);
         EXPECT_EQ(m.marketentries(0).channeltype(), 1);
         EXPECT_EQ(m.marketentries(1).channeltype(), 2);
       })},
      {"MDHKGreyMarket reads order levels inside a market entry",
       MDHKGreyMarket::default_instance(), "4a 06 62 02 08 01 6a 00", true,
       As<MDHKGreyMarket>([](const MDHKGreyMarket& m) {
         ASSERT_EQ(m.marketentries_size(), 1);
         const auto& entry = m.marketentries(0);
         ASSERT_EQ(entry.buyorderentries_size(), 1);
         EXPECT_EQ(entry.buyorderentries(0).orderlevel(), 1);
         EXPECT_EQ(entry.sellorderentries_size(), 1);
       })},
      {"MDHKGreyMarket rejects invalid UTF-8 in TAZQSecurityID", MDHKGreyMarket::default_instance(),
       "0a 02 c3 28", false, nullptr},
      {"MDHKGreyMarket rejects invalid UTF-8 in TradingPhaseCode",
       MDHKGreyMarket::default_instance(), "2a 02 c3 28", false, nullptr},
      {"MDUSAOrder writes and reads a NaN OrderQty", MDUSAOrder::default_instance(),
       "79 00 00 00 00 00 00 f8 7f", true, As<MDUSAOrder>([](const MDUSAOrder& m) {
         EXPECT_TRUE(std::isnan(m.orderqty()));
         EXPECT_EQ(ToHex(m.SerializeAsString()), "79 00 00 00 00 00 00 f8 7f");
       })},
      {"MDUSAOrder skips OrderQty sent as a varint", MDUSAOrder::default_instance(), "78 05", true,
       As<MDUSAOrder>([](const MDUSAOrder& m) {
         EXPECT_EQ(m.orderqty(), 0.0);
         EXPECT_TRUE(SetFields(m).empty());
       })},
      {"MDUSAOrder skips field 22", MDUSAOrder::default_instance(), "b0 01 01", true,
       As<MDUSAOrder>([](const MDUSAOrder& m) { EXPECT_TRUE(SetFields(m).empty()); })},
      {"MDUSAOrder carries an unnamed securityIDSource", MDUSAOrder::default_instance(), "28 8f 4e",
       true, As<MDUSAOrder>([](const MDUSAOrder& m) {
         EXPECT_EQ(static_cast<int>(m.securityidsource()), 9999);
         EXPECT_EQ(ToHex(m.SerializeAsString()), "28 8f 4e");
       })},
      {"MDUSAOrder rejects invalid UTF-8 in Attribution", MDUSAOrder::default_instance(),
       "8a 01 02 c3 28", false, nullptr},
      {"MDUSAOrder rejects a cut-off OrderQty", MDUSAOrder::default_instance(), "79 00 00 00",
       false, nullptr},
      {"MDUSAQuote skips BidPrice sent as fixed 64-bit", MDUSAQuote::default_instance(),
       "61 01 00 00 00 00 00 00 00", true, As<MDUSAQuote>([](const MDUSAQuote& m) {
         EXPECT_EQ(m.bidprice(), 0);
         EXPECT_TRUE(SetFields(m).empty());
       })},
      {"MDUSAQuote skips field 23", MDUSAQuote::default_instance(), "b8 01 01", true,
       As<MDUSAQuote>([](const MDUSAQuote& m) { EXPECT_TRUE(SetFields(m).empty()); })},
      {"MDUSAQuote carries an unnamed securityType", MDUSAQuote::default_instance(), "30 8f 4e",
       true, As<MDUSAQuote>([](const MDUSAQuote& m) {
         EXPECT_EQ(static_cast<int>(m.securitytype()), 9999);
         EXPECT_EQ(ToHex(m.SerializeAsString()), "30 8f 4e");
       })},
      {"MDUSAQuote rejects invalid UTF-8 in TAZQSecurityID", MDUSAQuote::default_instance(),
       "0a 02 c3 28", false, nullptr},
      {"MDUSATransaction skips MDDate sent length-delimited and field 30",
       MDUSATransaction::default_instance(), "12 00 f0 01 01", true,
       As<MDUSATransaction>([](const MDUSATransaction& m) {
         EXPECT_EQ(m.mddate(), 0);
         EXPECT_TRUE(SetFields(m).empty());
       })},
      {"MDUSATransaction carries an unnamed securityIDSource", MDUSATransaction::default_instance(),
       "28 8f 4e", true, As<MDUSATransaction>([](const MDUSATransaction& m) {
         EXPECT_EQ(static_cast<int>(m.securityidsource()), 9999);
       })},
      {"MDUSATransaction rejects invalid UTF-8 in SaleConditionLV3",
       MDUSATransaction::default_instance(), "c2 01 02 c3 28", false, nullptr},
      {"MDUSATransaction rejects an eleven-byte varint", MDUSATransaction::default_instance(),
       "78 ff ff ff ff ff ff ff ff ff ff 01", false, nullptr},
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
      {"MDWarrant merge keeps a set LastPx and appends the queue",
       Make<MDWarrant>([](MDWarrant& m) {
         m.set_lastpx(7);
         m.add_buypricequeue(3);
       }),
       Make<MDWarrant>([](MDWarrant& m) { m.add_buypricequeue(5); }),
       As<MDWarrant>([](const MDWarrant& m) {
         EXPECT_EQ(m.lastpx(), 7);
         EXPECT_EQ(Values(m.buypricequeue()), (std::vector<int64_t>{3, 5}));
       })},
      {"MDTransaction merge leaves TradePrice and BondCode",
       Make<MDTransaction>([](MDTransaction& m) {
         m.set_tradeprice(5);
         m.set_bondcode("B");
       }),
       Make<MDTransaction>([](MDTransaction& m) { m.set_tradeqty(2); }),
       As<MDTransaction>([](const MDTransaction& m) {
         EXPECT_EQ(m.tradeprice(), 5);
         EXPECT_EQ(m.bondcode(), "B");
         EXPECT_EQ(m.tradeqty(), 2);
       })},
      {"MDOrder merge leaves OrderPrice and Memo", Make<MDOrder>([](MDOrder& m) {
         m.set_orderprice(5);
         m.set_memo("M");
       }),
       Make<MDOrder>([](MDOrder& m) { m.set_orderqty(3); }), As<MDOrder>([](const MDOrder& m) {
         EXPECT_EQ(m.orderprice(), 5);
         EXPECT_EQ(m.memo(), "M");
         EXPECT_EQ(m.orderqty(), 3);
       })},
      {"MDSimpleTick merge merges the ADIndicators blocks",
       Make<MDSimpleTick>([](MDSimpleTick& m) { m.mutable_adindicators()->set_ind1101(1); }),
       Make<MDSimpleTick>([](MDSimpleTick& m) {
         m.mutable_adindicators()->set_ind1102(2);
         m.set_lastpx(3);
       }),
       As<MDSimpleTick>([](const MDSimpleTick& m) {
         EXPECT_EQ(m.adindicators().ind1101(), 1);
         EXPECT_EQ(m.adindicators().ind1102(), 2);
         EXPECT_EQ(m.lastpx(), 3);
       })},
      {"MDSimpleTick merge without a block keeps the target's",
       Make<MDSimpleTick>([](MDSimpleTick& m) { m.mutable_adindicators()->set_ind1101(1); }),
       Make<MDSimpleTick>([](MDSimpleTick& m) { m.set_lastpx(3); }),
       As<MDSimpleTick>([](const MDSimpleTick& m) {
         EXPECT_TRUE(m.has_adindicators());
         EXPECT_EQ(m.adindicators().ind1101(), 1);
       })},
      {"MDQuote merge appends entries after the target's", Make<MDQuote>([](MDQuote& m) {
         m.set_maxpx(7);
         m.add_mdcashbondquotes()->set_quotetype(1);
       }),
       Make<MDQuote>([](MDQuote& m) {
         m.add_mdcashbondquotes()->set_quotetype(2);
         m.add_mdcashbondquotes()->set_quotetype(3);
       }),
       As<MDQuote>([](const MDQuote& m) {
         EXPECT_EQ(m.maxpx(), 7);
         ASSERT_EQ(m.mdcashbondquotes_size(), 3);
         for (int i = 0; i < 3; ++i) EXPECT_EQ(m.mdcashbondquotes(i).quotetype(), i + 1);
       })},
      {"MDHKGreyMarket merge appends market entries", Make<MDHKGreyMarket>([](MDHKGreyMarket& m) {
         m.set_applseqnum(4);
         m.add_marketentries()->set_channeltype(1);
       }),
       Make<MDHKGreyMarket>([](MDHKGreyMarket& m) { m.add_marketentries()->set_channeltype(2); }),
       As<MDHKGreyMarket>([](const MDHKGreyMarket& m) {
         EXPECT_EQ(m.applseqnum(), 4);
         ASSERT_EQ(m.marketentries_size(), 2);
         EXPECT_EQ(m.marketentries(1).channeltype(), 2);
       })},
      {"MDUSAOrder merge leaves OrderQty and Attribution", Make<MDUSAOrder>([](MDUSAOrder& m) {
         m.set_orderqty(2.5);
         m.set_attribution("a");
       }),
       Make<MDUSAOrder>([](MDUSAOrder& m) { m.set_ordertype(1); }),
       As<MDUSAOrder>([](const MDUSAOrder& m) {
         EXPECT_EQ(m.orderqty(), 2.5);
         EXPECT_EQ(m.attribution(), "a");
         EXPECT_EQ(m.ordertype(), 1);
       })},
      {"MDUSAQuote merge leaves AskPrice",
       Make<MDUSAQuote>([](MDUSAQuote& m) { m.set_askprice(5); }),
       Make<MDUSAQuote>([](MDUSAQuote& m) { m.set_bidprice(1); }),
       As<MDUSAQuote>([](const MDUSAQuote& m) {
         EXPECT_EQ(m.askprice(), 5);
         EXPECT_EQ(m.bidprice(), 1);
       })},
      {"MDUSATransaction merge leaves TradePrice and TradeNum",
       Make<MDUSATransaction>([](MDUSATransaction& m) {
         m.set_tradeprice(5);
         m.set_tradenum("N");
       }),
       Make<MDUSATransaction>([](MDUSATransaction& m) { m.set_tradeqty(1); }),
       As<MDUSATransaction>([](const MDUSATransaction& m) {
         EXPECT_EQ(m.tradeprice(), 5);
         EXPECT_EQ(m.tradenum(), "N");
         EXPECT_EQ(m.tradeqty(), 1);
       })},
  };
  for (const auto& c : merge_cases) {
    SCOPED_TRACE(c.name);
    const auto target = c.target();
    target->MergeFrom(*c.source());
    c.check(*target);
  }

  const Utf8Case utf8_cases[] = {
      {"MDWarrant TradingHaltReason",
       Make<MDWarrant>([](MDWarrant& m) { m.set_tradinghaltreason(kBadUtf8); }),
       "com.tazq.wyq.nembrix.model.MDWarrant.TradingHaltReason"},
      {"MDTransaction BondName",
       Make<MDTransaction>([](MDTransaction& m) { m.set_bondname(kBadUtf8); }),
       "com.tazq.wyq.nembrix.model.MDTransaction.BondName"},
      {"MDOrder InvestorName", Make<MDOrder>([](MDOrder& m) { m.set_investorname(kBadUtf8); }),
       "com.tazq.wyq.nembrix.model.MDOrder.InvestorName"},
      {"MDSimpleTick TradingPhaseCode",
       Make<MDSimpleTick>([](MDSimpleTick& m) { m.set_tradingphasecode(kBadUtf8); }),
       "com.tazq.wyq.nembrix.model.MDSimpleTick.TradingPhaseCode"},
      {"MDQuote VolatilitySurface",
       Make<MDQuote>([](MDQuote& m) { m.set_volatilitysurface(kBadUtf8); }),
       "com.tazq.wyq.nembrix.model.MDQuote.VolatilitySurface"},
      {"MDQuote entry QuoteID",
       Make<MDQuote>([](MDQuote& m) { m.add_mdcashbondquotes()->set_quoteid(kBadUtf8); }),
       "com.tazq.wyq.nembrix.model.MDCashBondQuote.QuoteID"},
      {"MDFxBestQuote LiquidProviders",
       Make<MDFxBestQuote>([](MDFxBestQuote& m) { m.add_liquidproviders(kBadUtf8); }),
       "com.tazq.wyq.nembrix.model.MDFxBestQuote.LiquidProviders"},
      {"MDHKGreyMarket TAZQSecurityID",
       Make<MDHKGreyMarket>([](MDHKGreyMarket& m) { m.set_tazqsecurityid(kBadUtf8); }),
       "com.tazq.wyq.nembrix.model.MDHKGreyMarket.TAZQSecurityID"},
      {"MDUSAOrder Attribution",
       Make<MDUSAOrder>([](MDUSAOrder& m) { m.set_attribution(kBadUtf8); }),
       "com.tazq.wyq.nembrix.model.MDUSAOrder.Attribution"},
      {"MDUSAQuote TAZQSecurityID",
       Make<MDUSAQuote>([](MDUSAQuote& m) { m.set_tazqsecurityid(kBadUtf8); }),
       "com.tazq.wyq.nembrix.model.MDUSAQuote.TAZQSecurityID"},
      {"MDUSATransaction SaleConditionLV3",
       Make<MDUSATransaction>([](MDUSATransaction& m) { m.set_saleconditionlv3(kBadUtf8); }),
       "com.tazq.wyq.nembrix.model.MDUSATransaction.SaleConditionLV3"},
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
