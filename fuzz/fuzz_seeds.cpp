// Writes the seed corpus of every fuzz target into <folder>/<target>/, made with the library's
// own encoders (frames, LZ4 batches, JSON texts, query frames) so that fuzzing starts from
// inputs the code accepts. Run by hand after a format change: wyq_fuzz_seeds fuzz/corpus.
// Single-threaded.
#include <lz4.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Login.pb.h"
#include "MarketData.pb.h"
#include "MessageBody.pb.h"
#include "MessageHeader.pb.h"
#include "QueryWire.pb.h"
#include "ServiceDiscovery.pb.h"
#include "json2pb.h"
#include "query_frame.h"
#include "support/reflection_fill.h"
#include "wire/nembrix_message.h"
#include "wire/wire_frame.h"

namespace gw = com::tazq::wyq::gateway;
namespace model = com::tazq::wyq::nembrix::model;
namespace query = com::tazq::wyq::query;

namespace {

using Seeds = std::vector<std::pair<std::string, std::string>>;  // file name, bytes

// A minimal tick record with only its type, security id, date and max price set, so seeds built
// from it stay small and differ only in id and price.
model::MarketData Tick(const std::string& id, std::int64_t price) {
  model::MarketData record;
  record.set_marketdatatype(model::MD_TICK);
  record.mutable_mdstock()->set_tazqsecurityid(id);
  record.mutable_mdstock()->set_mddate(20240724);
  record.mutable_mdstock()->set_maxpx(price);
  return record;
}

// One record of each kind MarketData holds, every field filled.
std::vector<model::MarketData> FilledRecords() {
  // Holds one record per message-typed field of MarketData. Scalar fields of MarketData itself are
  // skipped, so the result has as many records as MarketData has message fields.
  std::vector<model::MarketData> records;
  const google::protobuf::Descriptor* d = model::MarketData::descriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* field = d->field(i);
    if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    model::MarketData record;
    record.set_marketdatatype(model::MD_TICK);
    // Only the nested message chosen by `field` is filled by reflection. The record's type stays
    // MD_TICK whatever kind that message is.
    wyq_test::FillByReflection(record.GetReflection()->MutableMessage(&record, field),
                               wyq_test::DistinctScalar, {2, 1});
    records.push_back(std::move(record));
  }
  return records;
}

std::string Lz4(const std::string& bytes) {
  // LZ4_compressBound gives the worst-case output size, so one call always has room; the string is
  // then cut to the real compressed size.
  std::string out(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(bytes.size()))),
                  '\0');
  const int size = LZ4_compress_default(bytes.data(), out.data(), static_cast<int>(bytes.size()),
                                        static_cast<int>(out.size()));
  // A failed compression returns 0 or less and leaves an empty string here.
  out.resize(static_cast<std::size_t>(size > 0 ? size : 0));
  return out;
}

// The frame of `body` with a header, as the library encodes it; a null body gives the
// server's heartbeat frame.
std::string Frame(std::unique_ptr<model::MessageBody> body, int classification = 2000) {
  // The header and body pointers are handed to `message`; only the encoded buffer is released by
  // this function.
  gw::NembrixMessage message(true);
  auto* header = new model::MessageHeader();
  header->set_messageid(1);
  header->set_traceid("trace-1");
  header->set_messageclassification(classification);
  message.set_message_header(header);
  // Measured before the release below, which leaves `body` null; a null body counts as 0 bytes.
  const std::size_t body_size = body ? body->ByteSizeLong() : 0;
  message.set_message_body(body.release());
  // The declared length is the envelope plus the serialized header and body. The returned string
  // is cut to exactly that many bytes of the encoding.
  message.set_message_length(
      static_cast<int>(gw::wire::kEnvelopeBytes + header->ByteSizeLong() + body_size));
  char* encoded = nullptr;
  const int result = message.Encode(encoded);
  // Taken over right after Encode so the buffer is freed on the failure path too.
  std::unique_ptr<char[]> owned(encoded);
  // An empty frame makes main stop with exit code 1 instead of writing a useless seed.
  if (result != 0) return std::string();
  return std::string(encoded, static_cast<std::size_t>(message.message_length()));
}

// Every body gets interaction id 42 and the given type; callers fill in the payload that matches
// the type.
std::unique_ptr<model::MessageBody> Body(model::EMessageType type) {
  auto body = std::make_unique<model::MessageBody>();
  body->set_type(type);
  body->set_interactionid(42);
  return body;
}

// For example, TickList(3) gives ids "600000.SH", "600001.SH" and "600002.SH" with prices 1000,
// 1001 and 1002.
model::MarketDataList TickList(int count) {
  model::MarketDataList list;
  for (int i = 0; i < count; ++i)
    *list.add_marketdatas() = Tick("60000" + std::to_string(i) + ".SH", 1000 + i);
  return list;
}

std::unique_ptr<model::MessageBody> CompressedPush(const model::MarketDataList& list) {
  auto body = Body(model::PUSH_MARKET_DATA_STREAM);
  const std::string plain = list.SerializeAsString();
  auto* stream = body->mutable_pushmarketdatastream();
  stream->set_iscompressed(true);
  // The uncompressed size goes with the data, so the reader knows how large the expanded list must
  // be.
  stream->set_originallength(static_cast<std::int32_t>(plain.size()));
  stream->set_compresseddata(Lz4(plain));
  return body;
}

// A refusal adds error code -1001 with a message. Discovery adds three servers on port 9000, plus
// one with no ip and port 70000.
std::unique_ptr<model::MessageBody> LoginReply(bool success, bool discovery) {
  auto body = Body(model::LOGIN_RESPONSE);
  auto* response = body->mutable_loginresponse();
  response->set_issuccess(success);
  response->set_token("token-1");
  if (!success) {
    response->mutable_errorcontext()->set_errorcode(-1001);
    response->mutable_errorcontext()->set_message("refused");
  }
  if (discovery) {
    auto* servers = response->mutable_servicediscoveryresponse();
    servers->set_issuccess(success);
    for (const char* ip : {"127.0.0.1", "10.0.0.2", "192.0.2.7"}) {
      auto* server = servers->add_servers();
      server->set_ip(ip);
      server->set_port(9000);
    }
    servers->add_servers()->set_port(70000);  // no ip, port out of range: skipped
  }
  return body;
}

Seeds FrameStreamSeeds() {
  const model::MarketDataList ticks = TickList(3);
  auto push = Body(model::PUSH_MARKET_DATA);
  *push->mutable_pushmarketdata() = ticks.marketdatas(0);
  // The stream seed below joins entries 0, 2 and 3 (heartbeat, push_record, push_batch), so the
  // order of this list matters. Only the heartbeat uses classification 1000 with no body.
  Seeds seeds = {
      {"heartbeat", Frame(nullptr, 1000)},
      {"login_reply", Frame(LoginReply(true, false))},
      {"push_record", Frame(std::move(push))},
      {"push_batch", Frame(CompressedPush(ticks))},
  };
  // Several frames back to back, as a stream carries them.
  seeds.emplace_back("stream", seeds[0].second + seeds[2].second + seeds[3].second);
  return seeds;
}

// Carrier byte, big-endian originalLength, compressed bytes: the batch_expand input layout.
std::string BatchInput(std::uint8_t carrier, const std::string& plain) {
  // Five leading bytes: the carrier at index 0 and the uncompressed size, big-endian, in indexes 1
  // to 4. The LZ4 bytes follow.
  std::string input(1 + 4, '\0');
  input[0] = static_cast<char>(carrier);
  gw::wire::StoreBigEndian32(&input[1], static_cast<std::uint32_t>(plain.size()));
  return input + Lz4(plain);
}

Seeds BatchExpandSeeds() {
  model::MarketDataList filled;
  for (const model::MarketData& record : FilledRecords()) *filled.add_marketdatas() = record;
  // Carriers 0, 1 and 2 are each used once with small tick lists. The every-kind list reuses
  // FilledRecords under carrier 0.
  return {
      {"push_ticks", BatchInput(0, TickList(4).SerializeAsString())},
      {"playback_ticks", BatchInput(1, TickList(2).SerializeAsString())},
      {"query_reply", BatchInput(2, TickList(1).SerializeAsString())},
      {"push_every_kind", BatchInput(0, filled.SerializeAsString())},
  };
}

Seeds ConfigFileSeeds() {
  // The first text is ordinary: a comment, spaces around '=' or none, and a leading tab. The
  // second holds edge cases: a negative value, one past int range, a plus sign, CRLF, a missing
  // key, a commented key and a missing value.
  return {
      {"settings",
       "# client settings\nlogin_try_count = 3\nrecv_wait_timeout=10\n\tnode_auto = 0\n"},
      {"edge_values",
       "thread_pool_max_size = -4\nheartbeat_sleep_time = 99999999999\nglobal_trace = +1\r\n"
       "= 5\n#comment = 1\nsubscribe_try_count =\n"},
  };
}

Seeds LoginReplySeeds() {
  // Flags byte (1: discovery login, 2: preset filter), then the body.
  Seeds seeds;
  // Four flag values times two verdicts give eight seeds, e.g. "refused_flags3". Only bit 0
  // changes the body (discovery servers); bit 1 reaches the target through the flags byte alone.
  for (int flags = 0; flags < 4; ++flags) {
    for (bool success : {true, false}) {
      const bool discovery = (flags & 1) != 0;
      std::string bytes(1, static_cast<char>(flags));
      bytes += LoginReply(success, discovery)->SerializeAsString();
      seeds.emplace_back(
          std::string(success ? "accepted" : "refused") + "_flags" + std::to_string(flags), bytes);
    }
  }
  return seeds;
}

Seeds Json2pbSeeds() {
  // JSON text made by pb2json from the same records whose binary form Pb2jsonSeeds writes.
  Seeds seeds = {{"tick", pb2json(Tick("600000.SH", 1052))}};
  int n = 0;
  for (const model::MarketData& record : FilledRecords()) {
    seeds.emplace_back("record_" + std::to_string(n++), pb2json(record));
  }
  return seeds;
}

Seeds Pb2jsonSeeds() {
  Seeds seeds = {{"tick", Tick("600000.SH", 1052).SerializeAsString()}};
  int n = 0;
  for (const model::MarketData& record : FilledRecords()) {
    seeds.emplace_back("record_" + std::to_string(n++), record.SerializeAsString());
  }
  return seeds;
}

Seeds QueryFrameSeeds() {
  // Each message sets a single payload, so every frame stays small and well under the 1 MiB cap
  // passed to AppendFrame.
  query::wire::ServiceMessage login;
  login.mutable_loginreply()->set_accepted(true);
  query::wire::ServiceMessage refused;
  refused.mutable_loginreply()->mutable_error()->set_errorcode(-1);
  refused.mutable_loginreply()->mutable_error()->set_message("bad password");
  query::wire::ServiceMessage response;
  response.mutable_response()->set_issuccess(true);
  query::wire::ServiceMessage end;
  end.mutable_end()->set_issuccess(true);
  end.mutable_end()->set_responsecount(1);
  std::string answer;
  // The login reply, the response and the end frame are appended back to back into one stream, as
  // the service sends an answer.
  for (const auto* message : {&login, &response, &end}) {
    query::AppendFrame(*message, 1u << 20, &answer);
  }
  std::string refusal;
  query::AppendFrame(refused, 1u << 20, &refusal);
  return {{"login_and_answer", answer}, {"refused_login", refusal}};
}

Seeds WireWalkSeeds() {
  model::MarketDataList filled;
  for (const model::MarketData& record : FilledRecords()) *filled.add_marketdatas() = record;
  // Bare serialized lists with no frame, envelope or compression around them.
  return {{"ticks", TickList(3).SerializeAsString()}, {"every_kind", filled.SerializeAsString()}};
}

// One entry per fuzz target: its corpus folder and how its seeds are made.
const std::vector<std::pair<std::string, std::function<Seeds()>>> kTargets = {
    {"frame_stream", FrameStreamSeeds}, {"batch_expand", BatchExpandSeeds},
    {"config_file", ConfigFileSeeds},   {"login_reply", LoginReplySeeds},
    {"json2pb", Json2pbSeeds},          {"pb2json", Pb2jsonSeeds},
    {"query_frame", QueryFrameSeeds},   {"wire_walk", WireWalkSeeds},
};

}  // namespace

int main(int argc, char** argv) {
  // A wrong argument count exits with 2, keeping it apart from the encoder failure's 1.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root = argv[1];
  // Each target's seeds go into <root>/<target>/seed_<name>. A file of the same name is
  // overwritten, and files with other names are left in place.
  for (const auto& [target, make] : kTargets) {
    const std::filesystem::path folder = root / target;
    std::filesystem::create_directories(folder);
    for (const auto& [name, bytes] : make()) {
      // An empty seed stops the whole run. Folders and files written for earlier targets remain.
      if (bytes.empty()) {
        std::fprintf(stderr, "%s/%s: the encoder gave no bytes\n", target.c_str(), name.c_str());
        return 1;
      }
      std::ofstream(folder / ("seed_" + name), std::ios::binary) << bytes;
    }
  }
  return 0;
}
