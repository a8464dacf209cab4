// The MarketDataList walk: a reader of tags, varints and lengths driven by a table of the
// schema (which fields hold messages or packed numbers), built once from the generated
// descriptors. Any thread; the table is built on first use and only read afterwards.
#include "wire/market_data_walk.h"

#include <google/protobuf/descriptor.h>

#include <array>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <utility>

#include "MarketData.pb.h"
#include "MessageBody.pb.h"
#include "base/never_destroyed.h"

namespace com::tazq::wyq::gateway {

namespace {

namespace model = ::com::tazq::wyq::nembrix::model;
namespace pb = ::google::protobuf;

// How a field's bytes are checked beyond its tag.
enum class Shape : std::uint8_t {
  kPlain,         // skipped by its wire type
  kMessage,       // length-delimited: a nested message of the schema
  kPackedVarint,  // repeated varint kind: length-delimited means a run of varints
  kPackedFixed32,
  kPackedFixed64,
};

struct FieldRule {
  Shape shape = Shape::kPlain;
  int nested = -1;  // schema index of a message field
};

struct MessageRules {
  std::vector<FieldRule> by_number;  // indexed by field number
  const FieldRule& rule(std::uint32_t number) const {
    static const FieldRule plain;
    return number < by_number.size() ? by_number[number] : plain;
  }
};

Shape PackedShape(const pb::FieldDescriptor& field) {
  switch (field.type()) {
    case pb::FieldDescriptor::TYPE_INT32:
    case pb::FieldDescriptor::TYPE_INT64:
    case pb::FieldDescriptor::TYPE_UINT32:
    case pb::FieldDescriptor::TYPE_UINT64:
    case pb::FieldDescriptor::TYPE_SINT32:
    case pb::FieldDescriptor::TYPE_SINT64:
    case pb::FieldDescriptor::TYPE_BOOL:
    case pb::FieldDescriptor::TYPE_ENUM:
      return Shape::kPackedVarint;
    case pb::FieldDescriptor::TYPE_FIXED32:
    case pb::FieldDescriptor::TYPE_SFIXED32:
    case pb::FieldDescriptor::TYPE_FLOAT:
      return Shape::kPackedFixed32;
    case pb::FieldDescriptor::TYPE_FIXED64:
    case pb::FieldDescriptor::TYPE_SFIXED64:
    case pb::FieldDescriptor::TYPE_DOUBLE:
      return Shape::kPackedFixed64;
    default:
      return Shape::kPlain;
  }
}

// The rules of every message reachable from MarketDataList, and where MarketData keeps the
// record of each kind.
class Schema {
 public:
  // A MarketData field holding a record and the number of TAZQSecurityID inside it.
  struct RecordField {
    std::uint32_t number = 0;
    std::uint32_t id_number = 0;
  };
  Schema() {
    list_ = Build(model::MarketDataList::descriptor());
    const pb::Descriptor* market_data = model::MarketData::descriptor();
    record_ = Build(market_data);
    id_numbers_.fill(0);
    for (int i = 0; i < market_data->field_count(); ++i) {
      const pb::FieldDescriptor* field = market_data->field(i);
      const auto number = static_cast<std::uint32_t>(field->number());
      if (field->message_type() == nullptr || number >= kRecordFieldLimit) continue;
      const pb::FieldDescriptor* id = field->message_type()->FindFieldByName("TAZQSecurityID");
      if (id != nullptr && id->type() == pb::FieldDescriptor::TYPE_STRING) {
        id_numbers_[number] = static_cast<std::uint32_t>(id->number());
      }
    }
    for (const char* name : {"mdStock", "mdBond", "mdOption", "mdFund", "mdIndex", "mdFuture",
                             "mdForex", "mdSpot", "mdRate", "mdWarrant", "spFuture"}) {
      tick_fields_.push_back(FindRecordField(market_data, name));
    }
    const std::pair<int, const char*> kinds[] = {
        {model::MD_TRANSACTION, "mdTransaction"},
        {model::MD_ORDER, "mdOrder"},
        {model::MD_CONSTANT, "mdConstant"},
        {model::MD_IOPV_SNAPSHOT, "mdIopvSnapshot"},
        {model::MD_KLINE_1MIN, "mdKLine"},
        {model::MD_KLINE_5MIN, "mdKLine"},
        {model::MD_KLINE_15MIN, "mdKLine"},
        {model::MD_KLINE_30MIN, "mdKLine"},
        {model::MD_KLINE_60MIN, "mdKLine"},
        {model::MD_KLINE_1D, "mdKLine"},
        {model::MD_TWAP_1MIN, "mdTwap"},
        {model::MD_VWAP_1MIN, "mdVwap"},
        {model::MD_VWAP_1S, "mdVwap"},
        {model::AD_INDICATORS_RANKING, "mdIndicatorsRanking"},
        {model::AD_VOLUME_BYPRICE, "mdVolumeByPrice"},
        {model::AD_FUND_FLOW_ANALYSIS, "mdFundFlowAnalysis"},
        {model::AD_ORDERBOOK_SNAPSHOT, "orderbookSnapshot"},
        {model::AD_ORDERBOOK_SNAPSHOT_WITH_TICK, "orderbookSnapshotWithTick"},
        {model::AD_CHIP_DISTRIBUTION, "mdChipDistribution"},
        {model::MD_SECURITY_LENDING, "mdSecurityLending"},
        {model::AD_NEWS, "mdNews"},
        {model::AD_STARING_RESULT, "mdStaringResult"},
        {model::AD_DERIVED_ANALYSIS, "mdDerivedAnalysis"},
        {model::MD_FI_QUOTE, "mdFIQuote"},
        {model::MD_QB_QUOTE, "mdQBQuote"},
        {model::MD_QB_TRANSACTION, "mdQBTransaction"},
        {model::MD_SL_ORDER, "mdSLOrder"},
        {model::MD_SL_TRANSACTION, "mdSLTransaction"},
        {model::MD_USA_ORDER, "mdUSAOrder"},
        {model::MD_USA_TRANSACTION, "mdUSATransaction"},
        {model::MD_HK_GREY_MARKET, "mdHKGreyMarket"},
        {model::MD_SL_INDICATIVE_QUOTE, "mdSLIndicativeQuote"},
        {model::MD_USA_QUOTE, "mdUSAQuote"},
    };
    for (const auto& [kind, name] : kinds)
      kind_fields_.emplace(kind, FindRecordField(market_data, name));
  }

  // MarketData field numbers below this may hold a record with a routing id.
  static constexpr std::uint32_t kRecordFieldLimit = 128;

  int list() const { return list_; }
  int record() const { return record_; }
  // The number of TAZQSecurityID inside the record of MarketData field `number` (0: none).
  std::uint32_t id_number(std::uint32_t number) const {
    return number < id_numbers_.size() ? id_numbers_[number] : 0;
  }
  const MessageRules& rules(int index) const { return rules_[static_cast<std::size_t>(index)]; }

  const std::vector<RecordField>& tick_fields() const { return tick_fields_; }
  // The record field of a kind other than MD_TICK, or nullptr.
  const RecordField* kind_field(int kind) const {
    const auto it = kind_fields_.find(kind);
    return it == kind_fields_.end() ? nullptr : &it->second;
  }

 private:
  static RecordField FindRecordField(const pb::Descriptor* market_data, const char* name) {
    const pb::FieldDescriptor* field = market_data->FindFieldByName(name);
    RecordField out;
    if (field == nullptr || field->message_type() == nullptr) return out;
    const pb::FieldDescriptor* id = field->message_type()->FindFieldByName("TAZQSecurityID");
    out.number = static_cast<std::uint32_t>(field->number());
    out.id_number = id == nullptr ? 0 : static_cast<std::uint32_t>(id->number());
    return out;
  }

  int Build(const pb::Descriptor* message) {
    const auto known = index_.find(message);
    if (known != index_.end()) return known->second;
    const int index = static_cast<int>(rules_.size());
    index_.emplace(message, index);
    rules_.emplace_back();
    int max_number = 0;
    for (int i = 0; i < message->field_count(); ++i) {
      max_number = std::max(max_number, message->field(i)->number());
    }
    std::vector<FieldRule> by_number(static_cast<std::size_t>(max_number) + 1);
    for (int i = 0; i < message->field_count(); ++i) {
      const pb::FieldDescriptor* field = message->field(i);
      FieldRule& rule = by_number[static_cast<std::size_t>(field->number())];
      if (field->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
        rule.shape = Shape::kMessage;
        rule.nested = Build(field->message_type());
      } else if (field->is_repeated()) {
        rule.shape = PackedShape(*field);
      }
    }
    rules_[static_cast<std::size_t>(index)].by_number = std::move(by_number);
    return index;
  }

  std::vector<MessageRules> rules_;
  std::unordered_map<const pb::Descriptor*, int> index_;
  int list_ = 0;
  int record_ = 0;
  std::array<std::uint32_t, kRecordFieldLimit> id_numbers_{};
  std::vector<RecordField> tick_fields_;
  std::unordered_map<int, RecordField> kind_fields_;
};

// Never destroyed: the decompression and handle threads walk records with it until the
// process is gone, exit included.
const Schema& TheSchema() {
  static const NeverDestroyed<Schema> schema;
  return *schema;
}

// The parser's nesting limit.
constexpr int kMaxDepth = 100;

enum : std::uint32_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// A cursor over bytes; every read checks the end.
class Reader {
 public:
  Reader(const char* begin, const char* end) : p_(begin), end_(end) {}
  bool done() const { return p_ == end_; }
  const char* pos() const { return p_; }

  // At most `max_bytes` bytes, as the parser reads tags (5) and lengths (5) and values (10).
  bool Varint(std::uint64_t* value, int max_bytes = 10) {
    if (p_ != end_ && static_cast<std::uint8_t>(*p_) < 0x80) {
      *value = static_cast<std::uint8_t>(*p_++);
      return true;
    }
    std::uint64_t out = 0;
    for (int shift = 0; shift < max_bytes * 7; shift += 7) {
      if (p_ == end_) return false;
      const auto byte = static_cast<std::uint8_t>(*p_++);
      out |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) {
        *value = out;
        return true;
      }
    }
    return false;  // too long
  }
  // A tag: field number above 0 and a known wire type; end-group tags are returned for the
  // caller to match.
  bool Tag(std::uint32_t* number, std::uint32_t* wire_type) {
    std::uint64_t tag = 0;
    if (!Varint(&tag, 5) || tag > 0xFFFFFFFFull) return false;
    *number = static_cast<std::uint32_t>(tag >> 3);
    *wire_type = static_cast<std::uint32_t>(tag & 7);
    return *number != 0 && *wire_type <= kFixed32;
  }
  // A varint of at most ten bytes, its value not needed.
  bool SkipVarint() {
    const char* limit = end_ - p_ > 10 ? p_ + 10 : end_;
    for (const char* q = p_; q != limit; ++q) {
      if (static_cast<std::uint8_t>(*q) < 0x80) {
        p_ = q + 1;
        return true;
      }
    }
    return false;
  }
  bool Skip(std::size_t count) {
    if (static_cast<std::size_t>(end_ - p_) < count) return false;
    p_ += count;
    return true;
  }
  // A length prefix and the span it covers.
  bool Delimited(const char** begin, const char** end) {
    std::uint64_t length = 0;
    if (!Varint(&length, 5) || length > 0x7FFFFFFFull ||
        length > static_cast<std::uint64_t>(end_ - p_)) {
      return false;
    }
    *begin = p_;
    p_ += length;
    *end = p_;
    return true;
  }

 private:
  const char* p_;
  const char* end_;
};

bool CheckMessage(const Schema& schema, int rules, const char* begin, const char* end, int depth);

// True when [begin, end) is a run of whole varints: every varint ends on a byte below 0x80
// within ten bytes. Eight bytes at a time where the byte order allows, as packed fields are
// the bulk of a record.
bool IsVarintRun(const char* begin, const char* end) {
  int run = 0;  // continuation bytes since the last byte that ended a varint
  const char* p = begin;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  for (; end - p >= 8; p += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, sizeof(word));
    const std::uint64_t ends = ~word & kHighBits;  // the bytes that end a varint
    if (ends == 0) {
      run += 8;
      if (run >= 10) return false;
      continue;
    }
    // The bytes before the first end continue the varint of the previous word; those after
    // the last end start the next one. Between two ends there are at most six.
    if (run + __builtin_ctzll(ends) / 8 >= 10) return false;
    run = 7 - (63 - __builtin_clzll(ends)) / 8;
  }
#endif
  for (; p != end; ++p) {
    run = static_cast<std::uint8_t>(*p) < 0x80 ? 0 : run + 1;
    if (run >= 10) return false;
  }
  return run == 0;
}

// The fields up to the end-group tag of field `number`.
bool SkipGroup(Reader& in, std::uint32_t number, int depth);

// One field's value after its tag, checked as the rule says.
bool CheckValue(const Schema& schema, const FieldRule& rule, std::uint32_t number,
                std::uint32_t wire_type, Reader& in, int depth) {
  switch (wire_type) {
    case kVarint: {
      std::uint64_t ignored = 0;
      return in.Varint(&ignored);
    }
    case kFixed64:
      return in.Skip(8);
    case kFixed32:
      return in.Skip(4);
    case kStartGroup:
      return SkipGroup(in, number, depth);
    case kLengthDelimited:
      break;
    default:
      return false;
  }
  const char* begin = nullptr;
  const char* end = nullptr;
  if (!in.Delimited(&begin, &end)) return false;
  switch (rule.shape) {
    case Shape::kMessage:
      return CheckMessage(schema, rule.nested, begin, end, depth + 1);
    case Shape::kPackedVarint:
      return IsVarintRun(begin, end);
    case Shape::kPackedFixed32:
      return (end - begin) % 4 == 0;
    case Shape::kPackedFixed64:
      return (end - begin) % 8 == 0;
    case Shape::kPlain:
      return true;
  }
  return false;
}

bool SkipGroup(Reader& in, std::uint32_t number, int depth) {
  if (depth >= kMaxDepth) return false;
  static const FieldRule plain;
  while (!in.done()) {
    std::uint32_t field = 0;
    std::uint32_t wire_type = 0;
    if (!in.Tag(&field, &wire_type)) return false;
    if (wire_type == kEndGroup) return field == number;
    if (!CheckValue(TheSchema(), plain, field, wire_type, in, depth + 1)) return false;
  }
  return false;  // no end-group tag
}

bool CheckMessage(const Schema& schema, int rules, const char* begin, const char* end, int depth,
                  std::uint32_t capture_number, std::string_view* captured) {
  if (depth > kMaxDepth) return false;
  const MessageRules& message = schema.rules(rules);
  Reader in(begin, end);
  while (!in.done()) {
    std::uint32_t number = 0;
    std::uint32_t wire_type = 0;
    if (!in.Tag(&number, &wire_type) || wire_type == kEndGroup) return false;
    if (number == capture_number && wire_type == kLengthDelimited &&
        message.rule(number).shape == Shape::kPlain) {
      const char* value_begin = nullptr;
      const char* value_end = nullptr;
      if (!in.Delimited(&value_begin, &value_end)) return false;
      *captured = std::string_view(value_begin, static_cast<std::size_t>(value_end - value_begin));
      continue;
    }
    // Scalars, most of a record, without the call.
    if (wire_type == kVarint) {
      if (!in.SkipVarint()) return false;
      continue;
    }
    if (wire_type == kFixed64 || wire_type == kFixed32) {
      if (!in.Skip(wire_type == kFixed64 ? 8 : 4)) return false;
      continue;
    }
    if (!CheckValue(schema, message.rule(number), number, wire_type, in, depth)) return false;
  }
  return true;
}

bool CheckMessage(const Schema& schema, int rules, const char* begin, const char* end, int depth) {
  return CheckMessage(schema, rules, begin, end, depth, 0, nullptr);
}

// Checks one MarketData and reads its routing fields in the same pass: the kind, the channel
// and the last TAZQSecurityID of every record field (occurrences of one field merge in a
// parse, so the later id wins).
bool WalkRecord(const Schema& schema, const char* begin, const char* end, WalkedRecord* out) {
  const MessageRules& message = schema.rules(schema.record());
  struct Seen {
    bool present = false;
    std::string_view id;
  };
  std::array<Seen, Schema::kRecordFieldLimit> seen{};
  std::int64_t kind = 0;
  Reader in(begin, end);
  while (!in.done()) {
    std::uint32_t number = 0;
    std::uint32_t wire_type = 0;
    if (!in.Tag(&number, &wire_type) || wire_type == kEndGroup) return false;
    if ((number == 1 || number == 2) && wire_type == kVarint) {
      std::uint64_t value = 0;
      if (!in.Varint(&value)) return false;
      // The kind is an int32 enum: the low 32 bits, as the parse takes them.
      if (number == 1) kind = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
      if (number == 2) out->channel = static_cast<std::int64_t>(value);
      continue;
    }
    const FieldRule& rule = message.rule(number);
    if (wire_type == kLengthDelimited && rule.shape == Shape::kMessage &&
        number < Schema::kRecordFieldLimit) {
      const char* record_begin = nullptr;
      const char* record_end = nullptr;
      if (!in.Delimited(&record_begin, &record_end)) return false;
      Seen& field = seen[number];
      field.present = true;
      if (!CheckMessage(schema, rule.nested, record_begin, record_end, 2, schema.id_number(number),
                        &field.id)) {
        return false;
      }
      continue;
    }
    if (!CheckValue(schema, rule, number, wire_type, in, 1)) return false;
  }
  if (kind == model::MD_TICK) {
    for (const auto& field : schema.tick_fields()) {
      if (field.number < seen.size() && seen[field.number].present) {
        out->security_id = seen[field.number].id;
        break;
      }
    }
  } else if (const auto* field = schema.kind_field(static_cast<int>(kind))) {
    if (field->number < seen.size()) out->security_id = seen[field->number].id;
  }
  out->kind = static_cast<std::int32_t>(kind);
  return true;
}

}  // namespace

bool WalkMarketDataList(std::string_view list, std::vector<WalkedRecord>* records) {
  std::size_t position = 0;
  return WalkMarketDataListPart(list, &position, static_cast<std::size_t>(-1), records);
}

bool WalkMarketDataListPart(std::string_view list, std::size_t* position, std::size_t max_records,
                            std::vector<WalkedRecord>* records) {
  records->clear();
  if (*position > list.size()) return false;
  const Schema& schema = TheSchema();
  const MessageRules& list_rules = schema.rules(schema.list());
  Reader in(list.data() + *position, list.data() + list.size());
  const std::size_t most = max_records == 0 ? 1 : max_records;
  while (!in.done() && records->size() < most) {
    std::uint32_t number = 0;
    std::uint32_t wire_type = 0;
    if (!in.Tag(&number, &wire_type) || wire_type == kEndGroup) {
      records->clear();
      return false;
    }
    if (number != 1 || wire_type != kLengthDelimited) {
      if (!CheckValue(schema, list_rules.rule(number), number, wire_type, in, 0)) {
        records->clear();
        return false;
      }
      continue;
    }
    const char* begin = nullptr;
    const char* end = nullptr;
    WalkedRecord record;
    if (!in.Delimited(&begin, &end) || !WalkRecord(schema, begin, end, &record)) {
      records->clear();
      return false;
    }
    record.offset = static_cast<std::uint32_t>(begin - list.data());
    record.length = static_cast<std::uint32_t>(end - begin);
    records->push_back(record);
  }
  *position = static_cast<std::size_t>(in.pos() - list.data());
  return true;
}

bool WalkPushedRecordBody(std::string_view body, std::int64_t* interaction_id,
                          WalkedRecord* record) {
  using Body = model::MessageBody;
  constexpr auto kType = static_cast<std::uint32_t>(Body::kTypeFieldNumber);
  constexpr auto kInteractionId = static_cast<std::uint32_t>(Body::kInteractionIdFieldNumber);
  constexpr auto kRecord = static_cast<std::uint32_t>(Body::kPushMarketDataFieldNumber);
  bool seen_type = false;
  bool seen_id = false;
  bool seen_record = false;
  std::int64_t id = 0;
  WalkedRecord walked;
  Reader in(body.data(), body.data() + body.size());
  while (!in.done()) {
    std::uint32_t number = 0;
    std::uint32_t wire_type = 0;
    if (!in.Tag(&number, &wire_type)) return false;
    if (number == kType && wire_type == kVarint && !seen_type) {
      std::uint64_t value = 0;
      // An int32 enum: the low 32 bits, as the parse takes them.
      if (!in.Varint(&value) ||
          static_cast<std::int32_t>(static_cast<std::uint32_t>(value)) != model::PUSH_MARKET_DATA) {
        return false;
      }
      seen_type = true;
    } else if (number == kInteractionId && wire_type == kVarint && !seen_id) {
      std::uint64_t value = 0;
      if (!in.Varint(&value)) return false;
      id = static_cast<std::int64_t>(value);
      seen_id = true;
    } else if (number == kRecord && wire_type == kLengthDelimited && !seen_record) {
      const char* begin = nullptr;
      const char* end = nullptr;
      if (!in.Delimited(&begin, &end) || !WalkRecord(TheSchema(), begin, end, &walked)) {
        return false;
      }
      walked.offset = static_cast<std::uint32_t>(begin - body.data());
      walked.length = static_cast<std::uint32_t>(end - begin);
      seen_record = true;
    } else {
      return false;
    }
  }
  if (!seen_type || !seen_record) return false;
  *interaction_id = id;
  *record = walked;
  return true;
}

}  // namespace com::tazq::wyq::gateway
