// Utilities: the password cipher against an independent AES-128-ECB, its key and limits, the
// device information, task ids and time text, the security-id lookup for every kind, byte
// order, CRC-32 and MD5 known vectors, and the socket options.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Login.pb.h"
#include "MarketData.pb.h"
#include "base/base_utilities.h"
#include "base/md_5.h"
#include "base/stop_signal.h"
#include "base/timed_recursive_mutex.h"
#include "base_test_support.h"
#include "log_define.h"

namespace {

namespace gw = com::tazq::wyq::gateway;
namespace model = com::tazq::wyq::nembrix::model;
using google::protobuf::FieldDescriptor;

constexpr char kDefaultKey[] = "wembalt_4_zbnw_8";

// Reinterprets the characters as the unsigned bytes that set_key takes. A null pointer stays null,
// which lets the key test pass nullptr straight through.
const unsigned char* Key(const char* text) {
  return reinterpret_cast<const unsigned char*>(text);
}

// Every test of the cipher leaves the built-in key in place.
class PasswordCipherTest : public ::testing::Test {
 protected:
  // An ASSERT in TearDown fails the current test if the built-in key cannot be set back. Without
  // this reset, a test that leaves another key in place would change the cipher texts expected by
  // every later test.
  void TearDown() override { ASSERT_EQ(gw::set_key(Key(kDefaultKey)), 1); }
};

// Expected texts computed once with the OpenSSL command line, independently of this code:
//   printf '%s' "$password" |
//       openssl enc -aes-128-ecb -K <hex of the key's first 16 bytes> -nosalt | xxd -p -u -c 1000
TEST_F(PasswordCipherTest, EncodesAsAes128EcbPkcs7UpperHex) {
  // One row of the table. A null key means kDefaultKey is set. want is the upper-case hex of the
  // AES output.
  struct Case {
    const char* name;
    const char* key;  // nullptr: the built-in key
    std::string password;
    const char* want;
  };
  // Padding example: a 15-byte password gets one pad byte and fills one 16-byte block, so 32 hex
  // characters. A 16-byte password needs a whole extra pad block, so 64 characters. ECB enciphers
  // each block alone, so that extra block's 32 characters equal the empty password's text.
  const Case cases[] = {
      {"empty password: one padding block", nullptr, "", "593E1082D6FF8C677FE0B2E760EE50E7"},
      {"15 bytes", nullptr, "abcdefghijklmno", "DEE3645EAECA39502767B897E5CC92DA"},
      {"16 bytes: a whole padding block", nullptr, "abcdefghijklmnop",
       "010F5447D62779D5829B844D7D973097593E1082D6FF8C677FE0B2E760EE50E7"},
      {"ordinary", nullptr, "password123", "7764A8FF8BE91E509B487032FF655DAC"},
      {"UTF-8 bytes", nullptr, "\xE5\xAF\x86\xE7\xA0\x81Pass", "EC97F22FD3C9B6C59CD0934BA7C8FD3B"},
      {"16-character key", "0123456789abcdef", "secret", "88370CF5094FC3D9E882D04B80877251"},
      {"24-character key: its first 16 encipher", "ABCDEFGHIJKLMNOP12345678", "secret",
       "E011CD6ED78F1E2BFCA0EA02FBF34A20"},
      {"32-character key: its first 16 encipher", "zyxwvutsrqponmlkjihgfedcba012345", "secret",
       "70248AE84B7A7CD0BA51B6F08DC59781"},
      {"24-character key starting with the default", "wembalt_4_zbnw_8XXXXXXXX", "password123",
       "7764A8FF8BE91E509B487032FF655DAC"},
  };
  // Each row sets its own key first, because set_key changes state that later encode and decode
  // calls share. Decoding the expected text under the same key checks the round trip.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(gw::set_key(Key(c.key ? c.key : kDefaultKey)), 1);
    EXPECT_EQ(gw::encode_by_aes_ecb_pkcs5padding(c.password), c.want);
    EXPECT_EQ(gw::decode_by_aes_ecb_pkcs5padding(c.want), c.password);
  }
}

TEST_F(PasswordCipherTest, SetKeyAcceptsOnly16And24And32Characters) {
  // This is taken under whatever key is in place on entry. The end of the test compares it with
  // the text after kDefaultKey is set, so it must be kDefaultKey's text.
  const std::string with_default = gw::encode_by_aes_ecb_pkcs5padding("pw");
  struct Case {
    const char* name;
    std::string key;
    int want;
  };
  // Lengths one off each accepted size (15, 17, 31, 33) and lengths far off (0, 300) must return
  // 0. Exactly 16, 24 and 32 return 1.
  const Case cases[] = {
      {"empty", "", 0},
      {"15", std::string(15, 'k'), 0},
      {"17", std::string(17, 'k'), 0},
      {"31", std::string(31, 'k'), 0},
      {"33", std::string(33, 'k'), 0},
      {"300", std::string(300, 'k'), 0},
      {"16", std::string(16, 'k'), 1},
      {"24", std::string(24, 'k'), 1},
      {"32", std::string(32, 'k'), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The key is reset before every row, so a refused key is measured against the default and not
    // against the previous row's accepted key.
    ASSERT_EQ(gw::set_key(Key(kDefaultKey)), 1);
    EXPECT_EQ(gw::set_key(Key(c.key.c_str())), c.want);
    // A refused key changes nothing; an accepted one enciphers differently from the default.
    EXPECT_EQ(gw::encode_by_aes_ecb_pkcs5padding("pw") == with_default, c.want == 0);
  }
  // A null key is refused like a wrong length. The encode that follows shows the default stayed in
  // place.
  ASSERT_EQ(gw::set_key(Key(kDefaultKey)), 1);
  EXPECT_EQ(gw::set_key(nullptr), 0);
  EXPECT_EQ(gw::encode_by_aes_ecb_pkcs5padding("pw"), with_default);
}

// The length is checked before enciphering; the password itself never reaches the log.
TEST_F(PasswordCipherTest, PasswordLengthLimitIs495Bytes) {
  // PKCS#7 adds one pad byte to 495, giving 496 bytes, which is 31 blocks of 16. Upper-case hex
  // doubles that to 992 characters.
  const std::string longest(495, 'p');
  EXPECT_EQ(gw::encode_by_aes_ecb_pkcs5padding(longest).size(), 992u);

  // Log output is captured from here to the end of the test, so the refusal message can be
  // searched.
  wyq_test::ScopedCaptureSink log;
  // 496 bytes would pad to 32 blocks, which is 512 bytes. The log text is expected to mention 512,
  // and the encoder returns empty instead of enciphering.
  const std::string too_long = std::string(495, 'p') + "Q";
  EXPECT_EQ(gw::encode_by_aes_ecb_pkcs5padding(too_long), "");
  const std::string text = log.text();
  EXPECT_NE(text.find("invalid encoding data"), std::string::npos);
  EXPECT_NE(text.find("512"), std::string::npos);
  // Eight p's in a row could only appear if the password were echoed into the log.
  EXPECT_EQ(text.find("pppppppp"), std::string::npos);

  // A far larger input takes the same refusal path.
  EXPECT_EQ(gw::encode_by_aes_ecb_pkcs5padding(std::string(100000, 'p')), "");
}

TEST_F(PasswordCipherTest, EncodingLogsNeitherPasswordNorCipherText) {
  // The odd-length decode below writes an error line, so the captured log is checked with real
  // content in it. Neither the plain text nor its hex may appear in that content.
  wyq_test::ScopedCaptureSink log;
  const std::string hex = gw::encode_by_aes_ecb_pkcs5padding("TopSecret!");
  EXPECT_EQ(gw::decode_by_aes_ecb_pkcs5padding(hex), "TopSecret!");
  EXPECT_EQ(gw::decode_by_aes_ecb_pkcs5padding(hex + "0"), "");  // odd length, logged
  const std::string text = log.text();
  EXPECT_EQ(text.find("TopSecret"), std::string::npos);
  EXPECT_EQ(text.find(hex), std::string::npos);
}

TEST_F(PasswordCipherTest, DecodeRejectsMalformedHex) {
  const std::string hex = gw::encode_by_aes_ecb_pkcs5padding("password123");
  struct Case {
    const char* name;
    std::string input;
    const char* log;
  };
  // Indexes count from zero in the input. "7728" fills indexes 0 to 3, so the lower-case e of "3e"
  // sits at index 5. Thirty hex characters come before G, so G is at index 30. Dropping one
  // character of 32 gives len[31]. Lower-case hex is refused even though it is valid hex.
  const Case cases[] = {
      {"odd length", hex.substr(1), "len[31]"},
      {"lower-case letter at index 5", "7728" + std::string("3e") + hex.substr(6), "index[5]"},
      {"lower-case first character", "a" + hex.substr(1), "index[0]"},
      {"character outside hex", hex.substr(0, 30) + "G0", "index[30]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sink for each row, so one row's message cannot satisfy the next row's search.
    wyq_test::ScopedCaptureSink log;
    EXPECT_EQ(gw::decode_by_aes_ecb_pkcs5padding(c.input), "");
    EXPECT_NE(log.text().find("invalid decoding data"), std::string::npos);
    EXPECT_NE(log.text().find(c.log), std::string::npos);
  }
}

// A wrong key is not detected: the result is what was deciphered before the last block.
TEST_F(PasswordCipherTest, DecodeUnderWrongKeyKeepsAllButTheLastBlock) {
  // 20 bytes pad to 32, which is two blocks or 64 hex characters.
  const std::string hex = gw::encode_by_aes_ecb_pkcs5padding(std::string(20, 'x'));  // 2 blocks
  // Sixteen characters is an accepted length. TearDown restores the default afterwards.
  ASSERT_EQ(gw::set_key(Key("0000000000000000")), 1);
  const std::string wrong = gw::decode_by_aes_ecb_pkcs5padding(hex);
  // The result keeps one block's 16 bytes, and they are not the original x's. No error is returned
  // for the wrong key.
  EXPECT_EQ(wrong.size(), 16u);
  EXPECT_NE(wrong, std::string(16, 'x'));
}

// The raw functions refuse a key shorter than 16 bytes with an empty result. A longer key is used
// by its first 16 bytes only: decoding with just those 16 recovers the text. Four data bytes pad
// to one 16-byte block, returned as raw bytes with no hex.
TEST_F(PasswordCipherTest, RawCipherNeedsSixteenKeyBytes) {
  const gw::ustring data = gw::string_to_u_string("data");
  EXPECT_TRUE(gw::encode(gw::string_to_u_string("short"), data).empty());
  EXPECT_TRUE(gw::decode(gw::string_to_u_string("short"), data).empty());
  const std::string key = "0123456789abcdefEXTRA";
  // This is the std::string overload. The result size counts raw cipher bytes.
  const std::string cipher = gw::encode(key, std::string("data"));
  EXPECT_EQ(cipher.size(), 16u);
  EXPECT_EQ(gw::decode(key, cipher), "data");
  EXPECT_EQ(gw::decode(std::string("0123456789abcdef"), cipher), "data");
}

TEST(StringConversionTest, CopiesEveryByte) {
  // The length is passed explicitly, so the zero byte at index 1 is kept. The bytes above 127 must
  // come out as 0x80 and 0xFF, not as sign-extended values.
  const std::string text("a\0\xFF\x80z", 5);
  const gw::ustring wide = gw::string_to_u_string(text);
  ASSERT_EQ(wide.size(), 5u);
  EXPECT_EQ(wide[1], 0u);
  EXPECT_EQ(wide[2], 0xFFu);
  EXPECT_EQ(gw::u_string_to_string(wide), text);
}

TEST(DeviceInfoTest, CarriesHostMacAndFixedTexts) {
  // The test takes ownership of the returned record with unique_ptr.
  std::unique_ptr<model::DeviceInfo> info(gw::create_allocated_device_info());
  ASSERT_NE(info, nullptr);
  // One byte is kept free, so the zero-filled buffer stays terminated even if the name fills the
  // rest.
  char host[512] = {};
  ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
  EXPECT_EQ(info->deviceid(), host);
  // An empty MAC is accepted. When present, it must be six upper-case hex pairs joined by dashes.
  if (!info->devicemac().empty()) {
    EXPECT_TRUE(std::regex_match(info->devicemac(), std::regex("[0-9A-F]{2}(-[0-9A-F]{2}){5}")));
  }
  EXPECT_EQ(info->deviceharddisk(), "harddisk");
  EXPECT_EQ(info->devicecpu(), "cpu");
  EXPECT_EQ(info->cellphonenumber(), "cellphonenumber");
  EXPECT_EQ(info->cellphoneimei(), "cellphoneimei");
}

TEST(HostNameTest, IsCutToTheRequestedLength) {
  // 511 is used as a length large enough for the whole name. Each shorter length must give a
  // prefix of it, and 0 gives the empty string.
  const std::string full = gw::get_host_name(511);
  ASSERT_FALSE(full.empty());
  EXPECT_EQ(gw::get_host_name(1), full.substr(0, 1));
  EXPECT_EQ(gw::get_host_name(0), "");
  EXPECT_EQ(gw::get_host_name(127), full.substr(0, 127));
}

TEST(TimeAndIdsTest, LocalTimeTextHas14DigitsPointAnd6Digits) {
  const std::string text = gw::str_data_time();
  // 14 date-and-time digits, a point and 6 digits: 14 + 1 + 6 = 21. The regex also requires the
  // text to begin with 20.
  EXPECT_EQ(text.size(), 21u);
  EXPECT_TRUE(std::regex_match(text, std::regex("20[0-9]{12}\\.[0-9]{6}"))) << text;
}

TEST(TimeAndIdsTest, TaskIdJoinsHostPidTimeAndSuffix) {
  // The id starts with the host name cut to 127, then the process id, each followed by an
  // underscore. Then come the time text, another underscore and the suffix, so an empty suffix
  // leaves the id ending in an underscore.
  const std::string prefix = gw::get_host_name(127) + "_" + std::to_string(getpid()) + "_";
  struct Case {
    const char* name;
    std::string suffix;
  };
  const Case cases[] = {{"suffix abc", "abc"}, {"empty suffix ends in _", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wyq_test::ScopedCaptureSink log;
    const std::string id = gw::get_task_id(c.suffix);
    ASSERT_EQ(id.compare(0, prefix.size(), prefix), 0) << id;
    // The suffix is appended to the pattern as is. The suffixes used here hold no regex
    // metacharacters.
    EXPECT_TRUE(
        std::regex_match(id.substr(prefix.size()), std::regex("[0-9]{14}\\.[0-9]{6}_" + c.suffix)))
        << id;
    // Every id is also written to the log as taskid=<id>.
    EXPECT_NE(log.text().find("taskid=" + id), std::string::npos);
  }
}

TEST(TimeAndIdsTest, TaskIdsMadeOnSeveralThreadsAtOnceNeverRepeat) {
  constexpr int kThreads = 8;
  constexpr int kIdsPerThread = 5000;
  wyq_test::ScopedCaptureSink log;  // keeps the taskid lines off standard output
  std::vector<std::vector<std::string>> ids(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread counts itself in and spins until all eight are ready. That makes the calls
      // overlap in time instead of running one thread after another.
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      // Each thread appends only to its own vector, so the vectors need no lock.
      for (int i = 0; i < kIdsPerThread; ++i) ids[t].push_back(gw::get_task_id(""));
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> distinct;
  for (const std::vector<std::string>& mine : ids) {
    // Within one thread, text order is time order. Host, pid and the empty suffix are the same for
    // every id, and the time text has a fixed width.
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end())) << "one thread's ids go back in time";
    distinct.insert(mine.begin(), mine.end());
  }
  // All 8 × 5000 = 40000 ids must differ. The prefix is identical across threads, so calls that
  // land in the same microsecond, even on different threads, must still get different time texts.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kIdsPerThread));
}

TEST(TimeAndIdsTest, LocalTimeTextOfAGivenTimeKeepsItsMicroseconds) {
  const std::int64_t now = gw::now_microseconds();
  const std::string text = gw::local_time_text(now);
  EXPECT_TRUE(std::regex_match(text, std::regex("20[0-9]{12}\\.[0-9]{6}"))) << text;
  char fraction[8];
  // The fraction is the microsecond part: a value ending in 123456 gives .123456. The buffer fits
  // the point, six digits and the terminator.
  std::snprintf(fraction, sizeof(fraction), ".%06d", static_cast<int>(now % 1000000));
  // substr(14) skips the 14 date-and-time digits, leaving the point and the fraction.
  EXPECT_EQ(text.substr(14), fraction);
  // One microsecond later must compare greater as text. This holds because the format has a fixed
  // width and a fixed digit order.
  EXPECT_LT(text, gw::local_time_text(now + 1));
}

TEST(TimeAndIdsTest, ThreadIdIsTheKernelIdOfTheCallingThread) {
  EXPECT_EQ(gw::get_tid(), static_cast<long>(syscall(SYS_gettid)));
  long other = 0;
  // This runs on a second thread, which must get a different, positive kernel id.
  std::thread([&] { other = gw::get_tid(); }).join();
  EXPECT_NE(other, gw::get_tid());
  EXPECT_GT(other, 0);
}

TEST(RoutingTest, HashCodeIsTheStandardStringHash) {
  // Each literal, the empty one included, is copied into the loop variable, and both hashes see
  // the same std::string.
  for (const std::string text : {"", "600000.SH", "000001.SZ"}) {
    EXPECT_EQ(gw::get_hash_code(text), std::hash<std::string>{}(text));
  }
}

// ---------------------------------------------------------------------------------------------
// Security-id lookup. Records are set through reflection from a table written independently of
// the implementation, so every kind is checked against every record field of the container.
// ---------------------------------------------------------------------------------------------

// The record fields each kind reads, in the order tried (independent of the implementation).
const std::map<int, std::vector<std::string>>& ExpectedLookup() {
  // MD_TICK is the only kind with several fields, tried left to right. All six bar kinds share
  // mdKLine, and both VWAP kinds share mdVwap. A kind absent from this map, such as MD_WARRANT or
  // MD_KLINE_15S, must give the empty id.
  static const std::map<int, std::vector<std::string>> table = {
      {model::MD_TICK,
       {"mdStock", "mdBond", "mdOption", "mdFund", "mdIndex", "mdFuture", "mdForex", "mdSpot",
        "mdRate", "mdWarrant", "spFuture"}},
      {model::MD_TRANSACTION, {"mdTransaction"}},
      {model::MD_ORDER, {"mdOrder"}},
      {model::MD_CONSTANT, {"mdConstant"}},
      {model::MD_IOPV_SNAPSHOT, {"mdIopvSnapshot"}},
      {model::MD_KLINE_1MIN, {"mdKLine"}},
      {model::MD_KLINE_5MIN, {"mdKLine"}},
      {model::MD_KLINE_15MIN, {"mdKLine"}},
      {model::MD_KLINE_30MIN, {"mdKLine"}},
      {model::MD_KLINE_60MIN, {"mdKLine"}},
      {model::MD_KLINE_1D, {"mdKLine"}},
      {model::MD_TWAP_1MIN, {"mdTwap"}},
      {model::MD_VWAP_1MIN, {"mdVwap"}},
      {model::MD_VWAP_1S, {"mdVwap"}},
      {model::AD_INDICATORS_RANKING, {"mdIndicatorsRanking"}},
      {model::AD_VOLUME_BYPRICE, {"mdVolumeByPrice"}},
      {model::AD_FUND_FLOW_ANALYSIS, {"mdFundFlowAnalysis"}},
      {model::AD_ORDERBOOK_SNAPSHOT, {"orderbookSnapshot"}},
      {model::AD_ORDERBOOK_SNAPSHOT_WITH_TICK, {"orderbookSnapshotWithTick"}},
      {model::AD_CHIP_DISTRIBUTION, {"mdChipDistribution"}},
      {model::MD_SECURITY_LENDING, {"mdSecurityLending"}},
      {model::AD_NEWS, {"mdNews"}},
      {model::AD_STARING_RESULT, {"mdStaringResult"}},
      {model::AD_DERIVED_ANALYSIS, {"mdDerivedAnalysis"}},
      {model::MD_FI_QUOTE, {"mdFIQuote"}},
      {model::MD_QB_QUOTE, {"mdQBQuote"}},
      {model::MD_QB_TRANSACTION, {"mdQBTransaction"}},
      {model::MD_SL_ORDER, {"mdSLOrder"}},
      {model::MD_SL_TRANSACTION, {"mdSLTransaction"}},
      {model::MD_USA_ORDER, {"mdUSAOrder"}},
      {model::MD_USA_TRANSACTION, {"mdUSATransaction"}},
      {model::MD_HK_GREY_MARKET, {"mdHKGreyMarket"}},
      {model::MD_SL_INDICATIVE_QUOTE, {"mdSLIndicativeQuote"}},
      {model::MD_USA_QUOTE, {"mdUSAQuote"}},
  };
  return table;
}

// Every record field of MarketData that this build declares and that has a TAZQSecurityID.
std::vector<const FieldDescriptor*> DeclaredRecordFields() {
  // Fields qualify by shape, not by name. Only message-typed fields whose message has a field
  // named TAZQSecurityID count, so scalar fields such as the data type are skipped.
  std::vector<const FieldDescriptor*> fields;
  const auto* descriptor = model::MarketData::descriptor();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    if (field->type() == FieldDescriptor::TYPE_MESSAGE &&
        field->message_type()->FindFieldByName("TAZQSecurityID") != nullptr) {
      fields.push_back(field);
    }
  }
  return fields;
}

bool IsDeclared(const std::string& field_name) {
  // Looks up by the proto field name, the same spelling the lookup table uses.
  return model::MarketData::descriptor()->FindFieldByName(field_name) != nullptr;
}

// Sets the record in `field_name` with the field's name as its security id.
void SetRecord(model::MarketData* market_data, const FieldDescriptor* field) {
  // MutableMessage creates the sub-record if it is absent, which marks it present in the
  // container.
  google::protobuf::Message* record =
      market_data->GetReflection()->MutableMessage(market_data, field);
  // The id is set to the field's own name, so a returned id tells which field the lookup read.
  // SetString needs the id field to be a string.
  record->GetReflection()->SetString(
      record, record->GetDescriptor()->FindFieldByName("TAZQSecurityID"), field->name());
}

// The expected id for `kind` when the records of `set_fields` are present.
std::string ExpectedId(int kind, const std::set<std::string>& set_fields) {
  // This mirrors the lookup: an unknown kind gives empty, otherwise the first field in the row's
  // order that is set wins. For example, MD_TICK with mdBond and mdIndex set gives "mdBond", since
  // mdBond comes before mdIndex in the row.
  const auto row = ExpectedLookup().find(kind);
  if (row == ExpectedLookup().end()) return "";
  for (const std::string& name : row->second) {
    if (set_fields.count(name) != 0) return name;
  }
  return "";
}

std::vector<int> AllKinds() {
  std::vector<int> kinds;
  const auto* descriptor = model::EMarketDataType_descriptor();
  // Every number the enum names is taken from its descriptor. This keeps the test current when
  // values are added to the enum.
  for (int i = 0; i < descriptor->value_count(); ++i)
    kinds.push_back(descriptor->value(i)->number());
  kinds.push_back(200);  // numbers the enum does not name
  // 200 and -1 are added by hand, so out-of-range kinds also reach the lookup and must give the
  // empty id.
  kinds.push_back(-1);
  return kinds;
}

TEST(SecurityIdLookupTest, EveryKindReadsOnlyItsOwnRecordFields) {
  const std::vector<const FieldDescriptor*> declared = DeclaredRecordFields();
  std::set<std::string> all_set;
  // all_set names every declared record. It is what ExpectedId receives when every record is
  // present.
  for (const FieldDescriptor* field : declared) all_set.insert(field->name());

  for (int kind : AllKinds()) {
    SCOPED_TRACE("kind " + std::to_string(kind));
    // Every declared record present: the kind's first field in order wins.
    model::MarketData everything;
    everything.set_marketdatatype(static_cast<model::EMarketDataType>(kind));
    // Every declared record is set, each carrying its own name as its id.
    for (const FieldDescriptor* field : declared) SetRecord(&everything, field);
    EXPECT_EQ(gw::get_tazq_security_id(everything), ExpectedId(kind, all_set));

    // Every declared record but the kind's own: nothing to read.
    model::MarketData others;
    others.set_marketdatatype(static_cast<model::EMarketDataType>(kind));
    const auto row = ExpectedLookup().find(kind);
    std::set<std::string> own;
    if (row != ExpectedLookup().end()) own.insert(row->second.begin(), row->second.end());
    // The kind's own row is left out. Any non-empty result would then mean the kind read a field
    // outside its row.
    for (const FieldDescriptor* field : declared) {
      if (own.count(field->name()) == 0) SetRecord(&others, field);
    }
    EXPECT_EQ(gw::get_tazq_security_id(others), "");

    // No record at all.
    model::MarketData none;
    none.set_marketdatatype(static_cast<model::EMarketDataType>(kind));
    EXPECT_EQ(gw::get_tazq_security_id(none), "");
  }
}

// Under MD_TICK the eleven fields are tried in a fixed order; removing the winner each time
// walks that order.
TEST(SecurityIdLookupTest, TickTakesTheFirstSetFieldInItsOrder) {
  const std::vector<std::string>& order = ExpectedLookup().at(model::MD_TICK);
  model::MarketData market_data;
  market_data.set_marketdatatype(model::MD_TICK);
  const auto* descriptor = model::MarketData::descriptor();
  std::vector<std::string> declared_in_order;
  // Walking the order backwards and inserting each name at the front rebuilds the order, limited
  // to the fields this build declares.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    if (const FieldDescriptor* field = descriptor->FindFieldByName(*it)) {
      SetRecord(&market_data, field);
      declared_in_order.insert(declared_in_order.begin(), *it);
    }
  }
  // Clearing the expected winner each round makes the next field in order the winner. For example,
  // once mdStock is cleared, mdBond must be returned.
  for (const std::string& expected : declared_in_order) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(gw::get_tazq_security_id(market_data), expected);
    market_data.GetReflection()->ClearField(&market_data, descriptor->FindFieldByName(expected));
  }
  EXPECT_EQ(gw::get_tazq_security_id(market_data), "");
  // Checked last: all eleven fields were declared, so the walk covered the whole order.
  EXPECT_EQ(declared_in_order.size(), order.size());
}

// The container declares every record field that the lookup reads.
TEST(SecurityIdLookupTest, EveryLookupFieldIsDeclared) {
  // Every name in every row, the bar and VWAP rows that repeat a name included, must resolve in
  // the MarketData descriptor.
  for (const auto& row : ExpectedLookup()) {
    for (const std::string& name : row.second) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(IsDeclared(name));
    }
  }
}

TEST(SecurityIdLookupTest, NamedCases) {
  struct Case {
    const char* name;
    std::function<void(model::MarketData*)> fill;
    std::string want;
  };
  // The cases pin single outcomes by hand. mdBond precedes mdIndex in the tick order, so the bond
  // wins even though the index is set first.
  const Case cases[] = {
      {"tick with index and bond takes the bond",
       [](model::MarketData* md) {
         md->set_marketdatatype(model::MD_TICK);
         md->mutable_mdindex()->set_tazqsecurityid("000300.SH");
         md->mutable_mdbond()->set_tazqsecurityid("019547.SH");
       },
       "019547.SH"},
      {"warrant under tick gives its id",
       [](model::MarketData* md) {
         md->set_marketdatatype(model::MD_TICK);
         md->mutable_mdwarrant()->set_tazqsecurityid("W1");
       },
       "W1"},
      {"warrant under MD_WARRANT gives nothing",
       [](model::MarketData* md) {
         // MD_WARRANT has no row, so even a set warrant record is not read. Only MD_TICK reads
         // mdWarrant.
         md->set_marketdatatype(model::MD_WARRANT);
         md->mutable_mdwarrant()->set_tazqsecurityid("W1");
       },
       ""},
      {"bar under MD_KLINE_15S gives nothing",
       [](model::MarketData* md) {
         // MD_KLINE_15S is not one of the six bar kinds that read mdKLine.
         md->set_marketdatatype(model::MD_KLINE_15S);
         md->mutable_mdkline()->set_tazqsecurityid("K1");
       },
       ""},
      {"MD_KLINE_1D without a bar gives nothing",
       [](model::MarketData* md) { md->set_marketdatatype(model::MD_KLINE_1D); }, ""},
      {"transaction kind with only an order gives nothing",
       [](model::MarketData* md) {
         md->set_marketdatatype(model::MD_TRANSACTION);
         md->mutable_mdorder()->set_tazqsecurityid("O1");
       },
       ""},
      {"present but empty record gives the empty id",
       [](model::MarketData* md) {
         md->set_marketdatatype(model::MD_ORDER);
         // mutable_mdorder marks the record present with an empty id, and that empty id is
         // returned as it is.
         md->mutable_mdorder();
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::MarketData md;
    c.fill(&md);
    EXPECT_EQ(gw::get_tazq_security_id(md), c.want);
  }
}

TEST(SecurityIdLookupTest, EmptyMarketDataGivesEmptyId) {
  // A default MarketData has no kind set and no record, and the lookup must still return empty.
  EXPECT_EQ(gw::get_tazq_security_id(model::MarketData()), "");
}

// ---------------------------------------------------------------------------------------------
// Byte order, CRC-32, MD5, socket options
// ---------------------------------------------------------------------------------------------

TEST(ByteOrderTest, ConvertsBetweenHostAndBigEndian) {
  struct Case {
    const char* name;
    void (*convert)(char*);
    std::string input;
    std::string want;
  };
  // Strings are built with explicit sizes, so leading and embedded zero bytes are kept.
  auto bytes_of = [](const char* text, std::size_t size) { return std::string(text, size); };
  // Each function swaps the buffer in place. The expected outputs are reversed, so the table
  // assumes a little-endian host.
  const Case cases[] = {
      {"4 to big endian", gw::convert_4bytes_to_big_endian, bytes_of("\x01\x02\x03\x04", 4),
       bytes_of("\x04\x03\x02\x01", 4)},
      {"4 from network", gw::convert_4bytes_from_network_to_local, bytes_of("\x00\x00\x00\x92", 4),
       bytes_of("\x92\x00\x00\x00", 4)},
      {"2 to big endian", gw::convert_2bytes_to_big_endian, bytes_of("\x14\x00", 2),
       bytes_of("\x00\x14", 2)},
      {"2 from network", gw::convert_2bytes_from_network_to_local, bytes_of("\x00\x1E", 2),
       bytes_of("\x1E\x00", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = c.input;
    c.convert(&bytes[0]);
    EXPECT_EQ(bytes, c.want);
  }
  // A host value converted to big endian reads as the wire writes it.
  std::uint32_t value = 0x00000092;
  // On a little-endian host, 0x92 sits in the first byte of value. After the conversion it is in
  // the last byte, the order the wire uses.
  gw::convert_4bytes_to_big_endian(reinterpret_cast<char*>(&value));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&value), 4), std::string("\x00\x00\x00\x92", 4));
}

TEST(Crc32Test, MatchesKnownVectors) {
  // Expected values from an independent CRC-32 (zlib's crc32).
  std::string every_byte;
  // All 256 byte values 0 to 255 in order, each cast to char, so bytes above 127 are negative as
  // plain char.
  for (int i = 0; i < 256; ++i) every_byte.push_back(static_cast<char>(i));
  struct Case {
    const char* name;
    std::string input;
    std::uint32_t want;
  };
  // CRC-32 of empty input is zero because the initial and final inversions cancel. The high-byte
  // rows check that bytes above 127 are read as 128 to 255 and not as negative values.
  const Case cases[] = {
      {"check value 123456789", "123456789", 0xCBF43926u},
      {"empty", "", 0x00000000u},
      {"0x80 counts as unsigned", "\x80", 0x3FBA6CADu},
      {"high bytes", std::string("\xFF\xFE\x80\x00", 4), 0x7B981F7Cu},
      {"every byte value", every_byte, 0x29058C73u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The length is passed as unsigned int.
    EXPECT_EQ(gw::get_crc32(c.input.data(), static_cast<unsigned int>(c.input.size())), c.want);
  }
}

TEST(Md5Test, MatchesRfc1321Vectors) {
  struct Case {
    std::string input;
    const char* want;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(1000, 'a'), "cabe45dcc9ae5b66ba86600cca6b8ba8"},
  };
  for (const auto& c : cases) {
    // Only the first 20 characters label a row, which keeps the 1000-byte input out of the trace.
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_EQ(gw::generate_md5(c.input), c.want);
    // The MD5 class over a pointer and a length must give the same lower-case hex as the free
    // function.
    EXPECT_EQ(MD5(c.input.data(), c.input.size()).toString(), c.want);
  }
}

// digest() does not end the computation: data given afterwards continues the same stream.
TEST(Md5Test, DigestMidStreamThenMoreDataEqualsOnePass) {
  std::string input;
  // 300 bytes cycling through A to Z.
  for (int i = 0; i < 300; ++i) input.push_back(static_cast<char>('A' + i % 26));
  // These splits sit around MD5's 64-byte block and its padding. 55 bytes still leave room in the
  // last block for the pad byte and the 8-byte length (55 + 1 + 8 = 64), but 56 do not. 63/64 and
  // 127/128 straddle whole blocks.
  for (std::size_t split : {0, 1, 55, 56, 60, 63, 64, 120, 127, 128, 200, 300}) {
    SCOPED_TRACE(split);
    MD5 md5;
    md5.update(input.substr(0, split));
    // toString mid-stream must give the digest of the prefix alone and must leave the state open
    // for the next update.
    EXPECT_EQ(md5.toString(), gw::generate_md5(input.substr(0, split)));
    md5.update(input.substr(split));
    EXPECT_EQ(md5.toString(), gw::generate_md5(input));
  }
}

TEST(Md5Test, ResetStartsAgainAndDigestBytesMatchText) {
  // Constructed from text, so it already holds data. reset must discard that data before abc is
  // added.
  MD5 md5("something");
  md5.reset();
  md5.update(std::string("abc"));
  // digest returns kDigestBytes raw bytes. bytesToHexString writes two lower-case digits per byte
  // and keeps leading zeros, as the 0x00 and 0x0F bytes show.
  EXPECT_EQ(MD5::bytesToHexString(md5.digest(), MD5::kDigestBytes),
            "900150983cd24fb0d6963f7d28e17f72");
  const unsigned char bytes[] = {0x00, 0x0F, 0xA0, 0xFF};
  EXPECT_EQ(MD5::bytesToHexString(bytes, 4), "000fa0ff");
}

TEST(Md5Test, ReadsFilesInBlocksAndClosesThem) {
  // The process id in the name keeps concurrent runs of this test from sharing the file.
  const std::string path = ::testing::TempDir() + "md5_input_" + std::to_string(getpid());
  const std::string content(5000, 'z');  // several 1024-byte blocks and a partial one
  {
    // The inner scope closes the stream, so all 5000 bytes are flushed to the file before it is
    // read back.
    std::ofstream out(path, std::ios::binary);
    out << content;
  }
  std::ifstream in(path, std::ios::binary);
  // The stream constructor reads the whole file, 5000 = 4 × 1024 + 904 bytes, and closes the
  // stream when done.
  MD5 from_file(in);
  EXPECT_EQ(from_file.toString(), gw::generate_md5(content));
  EXPECT_FALSE(in.is_open());

  std::ifstream missing(path + ".missing", std::ios::binary);
  // A stream that failed to open yields the digest of no data.
  MD5 from_missing(missing);
  EXPECT_EQ(from_missing.toString(), gw::generate_md5(""));
  std::remove(path.c_str());
}

TEST(SocketOptionsTest, SetsStreamOptionsOnARealSocket) {
  const int handle = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(handle, 0);
  // Sets every option on a real, unconnected TCP socket. Each option is then read back from the
  // kernel.
  gw::set_sock_stream_properties(handle);

  int value = 0;
  socklen_t size = sizeof(value);
  ASSERT_EQ(getsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &value, &size), 0);
  EXPECT_NE(value, 0);
  // O_NONBLOCK must be set, the effect expected from the FIONBIO step the failure test names.
  EXPECT_NE(fcntl(handle, F_GETFL) & O_NONBLOCK, 0);
  linger lingering{};
  size = sizeof(lingering);
  ASSERT_EQ(getsockopt(handle, SOL_SOCKET, SO_LINGER, &lingering, &size), 0);
  // Linger on with a zero timeout. On Linux, close then discards unsent data and resets the
  // connection.
  EXPECT_EQ(lingering.l_onoff, 1);
  EXPECT_EQ(lingering.l_linger, 0);
  for (int option : {SO_RCVBUF, SO_SNDBUF}) {
    size = sizeof(value);
    ASSERT_EQ(getsockopt(handle, SOL_SOCKET, option, &value, &size), 0);
    EXPECT_GE(value, 262144);  // Linux reports twice the size set, capped by its limits
  }
  close(handle);
}

TEST(SocketOptionsTest, EachFailurePrintsItsLineAndTheNextOptionIsTried) {
  ::testing::internal::CaptureStdout();
  // -1 is no socket, so every setting fails. The expected text shows that each step still runs, in
  // order, after the one before it failed, printing to standard output.
  gw::set_sock_stream_properties(-1);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "set stream TCP_NODELAY error.\nset stream FIONBIO error.\n"
            "set stream SO_LINGER error.\nset stream SO_RCVBUF error.\n"
            "set stream SO_SNDBUF error.\n");
}

// The lock that every send takes: recursive on one thread, a timed take that another
// thread's release wakes, and a cancel condition that ends the take.
TEST(TimedRecursiveMutexTest, TakesRecursivelyWaitsForAReleaseAndStopsAtDeadlineOrCancel) {
  using Clock = gw::TimedRecursiveMutex::Clock;
  // kLong bounds waits that should end far sooner, so a broken release fails the test instead of
  // hanging it. kSlice is passed as the third argument of try_lock_until.
  constexpr auto kLong = std::chrono::seconds(30);
  constexpr auto kSlice = std::chrono::milliseconds(100);
  const auto never = [] { return false; };
  gw::TimedRecursiveMutex mutex;

  mutex.lock();
  // A deadline of now still succeeds, because the owning thread takes the mutex again without
  // waiting.
  ASSERT_TRUE(mutex.try_lock_until(Clock::now(), never, kSlice));  // same thread: recursive
  mutex.unlock();

  // Held by this thread: another thread gives up at its deadline, or at once when cancelled.
  auto other_take = [&](Clock::time_point deadline, std::function<bool()> cancelled) {
    // Everything but the mutex is captured by value, so the thread does not refer to other_take's
    // parameters after they are gone. get() on the future waits for the thread.
    return std::async(std::launch::async, [&mutex, deadline, cancelled, kSlice] {
      const bool taken = mutex.try_lock_until(deadline, cancelled, kSlice);
      // Unlocks at once on success, so the other thread never ends while holding the mutex.
      if (taken) mutex.unlock();
      return taken;
    });
  };
  // The 50 ms deadline passes while this thread still holds one level of the mutex, so the result
  // is false.
  EXPECT_FALSE(other_take(Clock::now() + std::chrono::milliseconds(50), never).get());
  // The cancel condition is true from the start, so false must come back without the 30-second
  // wait.
  EXPECT_FALSE(other_take(Clock::now() + kLong, [] { return true; }).get());

  // A waiting thread takes the mutex once this thread lets go of its last level.
  std::future<bool> waiting = other_take(Clock::now() + kLong, never);
  // Releases the last level this thread holds. This must wake the waiting thread well before its
  // 30-second deadline.
  mutex.unlock();
  ASSERT_EQ(waiting.wait_for(kLong), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
}

// A wait on the stop signal ends as soon as its condition holds and the signal is woken.
TEST(StopSignalTest, WaitEndsOnWakeOnceItsConditionHoldsElseAtItsTimeout) {
  gw::StopSignal signal;
  std::atomic<bool> stop{false};
  // Nothing wakes this wait and the condition stays false, so it ends at its 20 ms timeout and
  // returns false.
  EXPECT_FALSE(signal.WaitFor(std::chrono::milliseconds(20), [&] { return stop.load(); }));

  std::future<bool> waiting = std::async(std::launch::async, [&] {
    return signal.WaitFor(std::chrono::seconds(30), [&] { return stop.load(); });
  });
  // The condition is made true before Wake, so the woken wait sees it true and returns true.
  stop.store(true);
  signal.Wake();
  // A 30-second bound turns a lost wake into a failure instead of a hang.
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
}

}  // namespace
