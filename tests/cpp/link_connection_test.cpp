// ConnectionWrapper against real sockets on 127.0.0.1: server lists, address mapping, local
// ports, chunked send and receive under time-outs and the TLS connect with verification (the
// simulated discovery server). The peers are plain sockets scripted by each test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "link_test_support.h"
#include "transport/connection_wrapper.h"

namespace wyq_link_test {
namespace {

// A listening socket on 127.0.0.1 (port 0: any free port) and the connections it accepts.
class Peer {
 public:
  Peer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int on = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    EXPECT_EQ(0, ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    EXPECT_EQ(0, ::listen(listen_fd_, 8));
    socklen_t size = sizeof(address);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~Peer() {
    if (conn_fd_ >= 0) ::close(conn_fd_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  int port() const { return port_; }

  // Accepts one connection within 5 s; its peer port goes to `remote_port`.
  bool Accept(int* remote_port = nullptr) {
    pollfd entry{listen_fd_, POLLIN, 0};
    if (::poll(&entry, 1, 5000) != 1) return false;
    sockaddr_in remote{};
    socklen_t size = sizeof(remote);
    conn_fd_ = ::accept(listen_fd_, reinterpret_cast<sockaddr*>(&remote), &size);
    if (remote_port != nullptr) *remote_port = ntohs(remote.sin_port);
    return conn_fd_ >= 0;
  }
  void Write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(conn_fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  // Reads `n` bytes (fewer when the connection ends or nothing arrives for 5 s).
  std::string Read(std::size_t n) {
    std::string out(n, '\0');
    std::size_t done = 0;
    while (done < n) {
      pollfd entry{conn_fd_, POLLIN, 0};
      if (::poll(&entry, 1, 5000) != 1) break;
      const ssize_t got = ::recv(conn_fd_, out.data() + done, n - done, 0);
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    out.resize(done);
    return out;
  }
  void CloseConnection() {
    ::close(conn_fd_);
    conn_fd_ = -1;
  }

 private:
  int listen_fd_ = -1;
  int conn_fd_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 where nothing listens (bound once, then released).
int RefusingPort() {
  Peer peer;
  return peer.port();
}

class LinkConnectionTest : public LinkTest {
 protected:
  // A plain connection to `peer`, connected and accepted.
  std::unique_ptr<gw::ConnectionWrapper> Connected(Peer& peer) {
    auto connection = std::make_unique<gw::ConnectionWrapper>(nullptr, false);
    EXPECT_EQ(0, connection->AddServerInfo("127.0.0.1", peer.port()));
    EXPECT_EQ(0, connection->Start());
    EXPECT_TRUE(peer.Accept());
    EXPECT_TRUE(connection->stream_valid());
    return connection;
  }
};

TEST_F(LinkConnectionTest, AddServerInfoRefusesEmptyAddressAndPortsOutsideTheRange) {
  struct Case {
    const char* name;
    std::string ip;
    int port;
    int want;
  };
  const Case cases[] = {
      {"empty ip", "", 80, gw::INVALID_INPUT_IP},
      {"port 0", "127.0.0.1", 0, gw::INVALID_INPUT_PORT},
      {"negative port", "127.0.0.1", -5, gw::INVALID_INPUT_PORT},
      {"port 65536", "127.0.0.1", 65536, gw::INVALID_INPUT_PORT},
      {"port 70000 (not truncated to 4464)", "127.0.0.1", 70000, gw::INVALID_INPUT_PORT},
      {"port 1", "127.0.0.1", 1, 0},
      {"port 65535", "host.example", 65535, 0},
  };
  gw::ConnectionWrapper connection(nullptr, false);
  gw::NetWrapper session(false);
  std::size_t accepted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, connection.AddServerInfo(c.ip, c.port));
    EXPECT_EQ(c.want, session.AddServerInfo(c.ip, c.port));
    accepted += c.want == 0 ? 1 : 0;
  }
  EXPECT_EQ(accepted, connection.server_count());
  EXPECT_EQ(accepted, session.data_servers().size());
}

TEST_F(LinkConnectionTest, StartWithoutServersFailsWithAllServersFailed) {
  gw::ConnectionWrapper connection(nullptr, false);
  EXPECT_EQ(gw::LOGIN_ALL_SERVERS_FAILED, connection.Start());
  EXPECT_FALSE(connection.stream_valid());
  EXPECT_TRUE(LogContains("connect failed, try to relogin"));
}

TEST_F(LinkConnectionTest, ConnectsToTheFirstServerThatAccepts) {
  Peer peer;
  const int refusing = RefusingPort();
  gw::ConnectionWrapper connection(nullptr, false);
  ASSERT_EQ(0, connection.AddServerInfo("127.0.0.1", refusing));
  ASSERT_EQ(0, connection.AddServerInfo("127.0.0.1", peer.port()));
  EXPECT_EQ(0, connection.Start());
  EXPECT_TRUE(peer.Accept());
  EXPECT_TRUE(connection.stream_valid());
  EXPECT_TRUE(LogContains("create stream to [127.0.0.1:" + std::to_string(refusing) + "] failed!"));
  EXPECT_TRUE(LogContains("create stream to [127.0.0.1:" + std::to_string(peer.port()) +
                          "] successfully!!!"));
}

TEST_F(LinkConnectionTest, ZeroTimeoutsReturnAtOnceAndKeepTheStream) {
  Peer peer;
  auto connection = Connected(peer);
  char buffer[16] = {};
  EXPECT_EQ(gw::SEND_WAIT_TIMEOUT_ERROR, connection->Send(buffer, sizeof(buffer), 0));
  EXPECT_EQ(gw::RECEIVE_WAIT_TIMEOUT_ERROR, connection->Receive(buffer, sizeof(buffer), 0, true));
  EXPECT_EQ(gw::RECEIVE_WAIT_TIMEOUT_ERROR, connection->Receive(buffer, sizeof(buffer), 0, false));
  EXPECT_TRUE(connection->stream_valid());
}

TEST_F(LinkConnectionTest, NothingToReceiveIsATimeOutThatKeepsTheStream) {
  Peer peer;
  auto connection = Connected(peer);
  char buffer[16] = {};
  EXPECT_EQ(gw::RECEIVE_WAIT_TIMEOUT_ERROR, connection->Receive(buffer, sizeof(buffer), 1, true));
  EXPECT_TRUE(connection->stream_valid());
}

// A block larger than the chunk count of the time-out allows (11 x 64 KiB at 30 s) arrives
// whole: the block has one overall deadline instead.
TEST_F(LinkConnectionTest, ReceivesABlockLargerThanTheChunkCountAllows) {
  Peer peer;
  auto connection = Connected(peer);
  struct Case {
    const char* name;
    std::size_t size;
    unsigned int timeout;
  };
  const Case cases[] = {{"800,000 bytes, time-out 30", 800000, 30},
                        {"4 MiB, time-out 2", 4u << 20, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sent(c.size, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + 3);
    std::thread writer([&] { peer.Write(sent); });
    std::string got(c.size, '\0');
    EXPECT_EQ(0,
              connection->Receive(got.data(), static_cast<unsigned int>(c.size), c.timeout, true));
    writer.join();
    EXPECT_TRUE(got == sent);
    EXPECT_TRUE(connection->stream_valid());
  }
}

// Blocks of mixed sizes written back to back, then the connection closed: each Receive takes
// exactly its block, in order, whatever share of the next ones one socket read brought along;
// the close is reported only after the last byte sent before it was received.
TEST_F(LinkConnectionTest, BackToBackBlocksArriveWholeAndInOrderBeforeTheClose) {
  Peer peer;
  auto connection = Connected(peer);
  const std::size_t sizes[] = {4, 37, 1000, 70000, 4, 200000, 131072, 1, 65536, 12};
  std::vector<std::string> blocks;
  std::string stream;
  for (int round = 0; round < 20; ++round) {
    for (std::size_t size : sizes) {
      std::string block(size, '\0');
      for (std::size_t i = 0; i < size; ++i) {
        block[i] = static_cast<char>(i * 31 + blocks.size() * 7 + 1);
      }
      stream += block;
      blocks.push_back(std::move(block));
    }
  }
  std::thread writer([&] {
    peer.Write(stream);
    peer.CloseConnection();
  });
  std::size_t whole = 0;
  for (const std::string& block : blocks) {
    std::string got(block.size(), '\0');
    if (connection->Receive(got.data(), static_cast<unsigned int>(got.size()), 5, true) != 0) break;
    if (got != block) break;
    ++whole;
  }
  writer.join();
  EXPECT_EQ(whole, blocks.size());
  char extra[4] = {};
  EXPECT_EQ(gw::STREAM_RECV_ERROR, connection->Receive(extra, sizeof(extra), 2, true));
  EXPECT_FALSE(connection->stream_valid());
}

TEST_F(LinkConnectionTest, SendsABlockLargerThanTheChunkCountAllows) {
  Peer peer;
  auto connection = Connected(peer);
  std::string sent(3u << 20, '\0');  // 48 chunks of 64 KiB under a time-out of 10 s
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 13 + 1);
  std::string got;
  std::thread reader([&] { got = peer.Read(sent.size()); });
  EXPECT_EQ(0, connection->Send(sent.data(), static_cast<unsigned int>(sent.size()), 10));
  reader.join();
  EXPECT_TRUE(got == sent);
  EXPECT_TRUE(connection->stream_valid());
}

TEST_F(LinkConnectionTest, BlockCutByStallingPeerMarksTheStreamInvalid) {
  Peer peer;
  auto connection = Connected(peer);
  peer.Write(std::string(100, 'a'));
  std::string buffer(1000, '\0');
  // Deadline (2 / 3 + 1) x 1 s: the stall is noticed, the part read is not taken as a block.
  EXPECT_EQ(gw::STREAM_INVALID, connection->Receive(buffer.data(), 1000, 2, true));
  EXPECT_FALSE(connection->stream_valid());
  EXPECT_TRUE(LogContains("stream recv package total time out, recv[100] total[1000]"));
  // One chunk time-out per "recv_n_timeout", not a spin near the deadline.
  std::size_t etime_lines = 0;
  for (const std::string& line : log_.lines()) {
    etime_lines += line.find("stream recv err ETIME") != std::string::npos ? 1 : 0;
  }
  EXPECT_LE(etime_lines, 2u);
}

TEST_F(LinkConnectionTest, ChunkTimeOutWithEtimeReconnectFailsAtOnce) {
  SetProperty("etime_reconnect", 1);
  Peer peer;
  auto connection = Connected(peer);
  peer.Write(std::string(10, 'a'));
  std::string buffer(1000, '\0');
  EXPECT_EQ(gw::STREAM_RECV_ERROR, connection->Receive(buffer.data(), 1000, 30, true));
  EXPECT_FALSE(connection->stream_valid());
  EXPECT_TRUE(LogContains("stream recv err ETIME, try to relogin"));
}

TEST_F(LinkConnectionTest, PeerClosingInsideABlockIsAReceiveError) {
  Peer peer;
  auto connection = Connected(peer);
  peer.Write(std::string(10, 'a'));
  peer.CloseConnection();
  std::string buffer(1000, '\0');
  EXPECT_EQ(gw::STREAM_RECV_ERROR, connection->Receive(buffer.data(), 1000, 2, true));
  EXPECT_FALSE(connection->stream_valid());
  EXPECT_TRUE(LogContains("stream recv size=0, recv[10] total[1000]"));
}

TEST_F(LinkConnectionTest, SendOnAnInvalidStreamFails) {
  Peer peer;
  auto connection = Connected(peer);
  connection->SetStreamInvalid(true);
  char buffer[8] = {};
  EXPECT_EQ(gw::STREAM_INVALID, connection->Send(buffer, sizeof(buffer), 2));
  EXPECT_TRUE(LogContains("try to send, but stream is invalid, try to relogin"));
  EXPECT_EQ(gw::STREAM_INVALID, connection->Receive(buffer, sizeof(buffer), 2, true));
}

// Close waits for a send that is writing on the socket instead of closing it underneath.
TEST_F(LinkConnectionTest, CloseWaitsForASendInProgress) {
  Peer peer;
  auto connection = Connected(peer);
  const std::string block(16u << 20, 'z');  // far more than the socket buffers take
  auto sender = std::async(std::launch::async, [&] {
    return connection->Send(block.data(), static_cast<unsigned int>(block.size()), 30);
  });
  // The send holds the stream (blocked on a full socket) before Close begins.
  const auto deadline = Clock::now() + kWait;
  while (!connection->send_in_progress() && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_TRUE(connection->send_in_progress());
  connection->Close();
  // The send ended (it leaves its mark before it lets the stream go) before Close returned.
  EXPECT_FALSE(connection->send_in_progress());
  EXPECT_NE(0, sender.get());
  EXPECT_FALSE(connection->stream_valid());
}

// Time-outs far beyond any real wait (INT_MAX seconds, and chunk time-outs of INT_MAX seconds)
// mean "wait long", never an overflow into an immediate time-out.
TEST_F(LinkConnectionTest, HugeTimeOutsWaitInsteadOfOverflowing) {
  SetProperty("recv_n_timeout", INT_MAX);
  Peer peer;
  auto connection = Connected(peer);
  const std::string block(200000, 'h');
  for (unsigned int timeout : {static_cast<unsigned int>(INT_MAX), UINT_MAX}) {
    SCOPED_TRACE(timeout);
    std::thread writer([&] { peer.Write(block); });
    std::string got(block.size(), '\0');
    EXPECT_EQ(
        0, connection->Receive(got.data(), static_cast<unsigned int>(got.size()), timeout, true));
    writer.join();
    EXPECT_TRUE(got == block);
    std::string echoed;
    std::thread reader([&] { echoed = peer.Read(block.size()); });
    EXPECT_EQ(0, connection->Send(block.data(), static_cast<unsigned int>(block.size()), timeout));
    reader.join();
    EXPECT_TRUE(echoed == block);
  }
  EXPECT_TRUE(connection->stream_valid());
}

TEST_F(LinkConnectionTest, PlainConnectionsFollowTheAddressMaps) {
  Peer peer;
  gw::add_ip_map("192.0.2.1", "127.0.0.1");
  gw::add_port_map(7, peer.port());
  gw::ConnectionWrapper connection(nullptr, false);
  ASSERT_EQ(0, connection.AddServerInfo("192.0.2.1", 7));
  EXPECT_EQ(0, connection.Start());
  EXPECT_TRUE(peer.Accept());
  EXPECT_TRUE(LogContains("ip:192.0.2.1 has been mapped to ip:127.0.0.1"));
  EXPECT_TRUE(LogContains("port:7 has been mapped to port:" + std::to_string(peer.port())));

  EXPECT_EQ("127.0.0.1", gw::get_mapped_ip("192.0.2.1"));
  EXPECT_EQ(peer.port(), gw::get_mapped_port(7));
  gw::delete_ip_map("192.0.2.1");
  gw::delete_port_map(7);
  EXPECT_EQ("", gw::get_mapped_ip("192.0.2.1"));
  EXPECT_EQ(-1, gw::get_mapped_port(7));
  gw::delete_ip_map("192.0.2.1");
  EXPECT_TRUE(LogContains("ip:192.0.2.1 has been removed"));
  EXPECT_TRUE(LogContains("ip:192.0.2.1 do not exist"));
}

TEST_F(LinkConnectionTest, LocalPortBindingUsesTheRangeWithoutItsEnd) {
  Peer peer;
  const int first = RefusingPort();  // free a moment ago
  gw::open_bind_port(static_cast<unsigned int>(first), static_cast<unsigned int>(first));
  {
    gw::ConnectionWrapper connection(nullptr, false);
    ASSERT_EQ(0, connection.AddServerInfo("127.0.0.1", peer.port()));
    EXPECT_EQ(gw::LOGIN_ALL_SERVERS_FAILED, connection.Start());  // start == end: no port
  }
  gw::open_bind_port(static_cast<unsigned int>(first), static_cast<unsigned int>(first + 3));
  gw::ConnectionWrapper connection(nullptr, false);
  ASSERT_EQ(0, connection.AddServerInfo("127.0.0.1", peer.port()));
  EXPECT_EQ(0, connection.Start());
  int local_port = 0;
  EXPECT_TRUE(peer.Accept(&local_port));
  gw::close_bind_port();
  EXPECT_GE(local_port, first);
  EXPECT_LT(local_port, first + 3);
  EXPECT_TRUE(LogContains("bind local port: " + std::to_string(local_port) + " successfully"));
}

// A refused range (ports that would wrap past 65535, or lie beyond INT_MAX) leaves binding
// off: the connection uses an ordinary local port.
TEST_F(LinkConnectionTest, RefusedPortRangeLeavesBindingOff) {
  const unsigned int ranges[][2] = {{70000, 70003}, {3000000000u, 3000000003u}};
  for (const auto& range : ranges) {
    SCOPED_TRACE(range[0]);
    log_.clear();
    Peer peer;
    gw::close_bind_port();
    gw::open_bind_port(range[0], range[1]);
    EXPECT_FALSE(gw::is_bind_port());
    EXPECT_TRUE(LogContains("Unacceptable port range"));
    gw::ConnectionWrapper connection(nullptr, false);
    ASSERT_EQ(0, connection.AddServerInfo("127.0.0.1", peer.port()));
    EXPECT_EQ(0, connection.Start());
    int local_port = 0;
    EXPECT_TRUE(peer.Accept(&local_port));
    EXPECT_FALSE(LogContains("bind local port"));
    EXPECT_TRUE(local_port < 4464 || local_port > 4467) << local_port;  // 70000..70003 wrapped
  }
  gw::close_bind_port();
}

// ---- TLS, against the simulated discovery server -------------------------------------------

class LinkTlsTest : public LinkTest {
 protected:
  void TearDown() override {
    connection_.reset();
    LinkTest::TearDown();
  }
  // Connects a TLS connection to the discovery server as `host`; the result of Start.
  int ConnectTls(const std::string& host) {
    EXPECT_EQ(0, gw::InitSslContext(sim_->cert_dir().c_str()));
    connection_ = std::make_unique<gw::ConnectionWrapper>(nullptr, true);
    EXPECT_EQ(0, connection_->AddServerInfo(host, sim_->discovery_port()));
    return connection_->Start();
  }
  std::unique_ptr<gw::ConnectionWrapper> connection_;
};

TEST_F(LinkTlsTest, VerifiedServerIsAcceptedByAddressAndByName) {
  StartSim({"--data-servers", "0"});
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(0, ConnectTls(host));
    EXPECT_TRUE(connection_->stream_valid());
    EXPECT_TRUE(LogContains(std::string("create ssl stream  to [") + host));
  }
  EXPECT_TRUE(WaitEvents("tls", 2));
  EXPECT_FALSE(LogContains("verification is switched off"));
}

TEST_F(LinkTlsTest, ServerThatFailsVerificationIsRefused) {
  struct Case {
    const char* name;
    const char* server_cert;
    const char* host;
    const char* why;
  };
  const Case cases[] = {
      {"certificate of an unknown CA", "untrusted", "127.0.0.1", "certificate verification failed"},
      {"certificate that does not name the host", "trusted", "127.1", "mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    StartSim({"--data-servers", "0", "--server-cert", c.server_cert});
    EXPECT_EQ(gw::LOGIN_ALL_SERVERS_FAILED, ConnectTls(c.host));
    EXPECT_FALSE(connection_->stream_valid());
    EXPECT_TRUE(LogContains("create ssl stream to [")) << "no failure line";
    EXPECT_TRUE(LogContains(c.why));
    if (HasFailure()) DumpLog();
    connection_.reset();
    sim_.reset();
  }
}

TEST_F(LinkTlsTest, VerificationOffAcceptsAnyServerWithAWarning) {
  StartSim({"--data-servers", "0", "--server-cert", "untrusted"});
  gw::set_tls_verify_peer(false);
  EXPECT_EQ(0, ConnectTls("127.0.0.1"));
  EXPECT_TRUE(connection_->stream_valid());
  EXPECT_TRUE(LogContains("TLS peer verification is switched off"));
  // Every unverified connect warns again.
  log_.clear();
  EXPECT_EQ(0, connection_->Start());
  EXPECT_TRUE(LogContains("TLS peer verification is switched off"));
}

// The key's pass phrase is a setting: an encrypted key loads with it, fails without it (no
// prompt on a terminal), and the phrase never reaches the log.
TEST_F(LinkTlsTest, EncryptedKeyLoadsWithThePassPhraseSetting) {
  StartSim({"--data-servers", "0"});
  wyq_test::ScopedTempDir folder;
  const std::string dir = folder.path().string();
  const std::string source = sim_->cert_dir();
  const std::string command =
      "cp '" + source + "/NembrixClientCert.pem' '" + dir +
      "/' && openssl pkcs8 -topk8 -v2 aes-256-cbc -passout pass:Ph-8x2 -in '" + source +
      "/NembrixClientKeyPkcs8.pem' -out '" + dir + "/NembrixClientKeyPkcs8.pem' 2>/dev/null";
  ASSERT_EQ(0, std::system(command.c_str()));

  gw::set_tls_key_passphrase("");
  EXPECT_LT(gw::InitSslContext(dir.c_str()), 0);
  gw::set_tls_key_passphrase("wrong");
  EXPECT_LT(gw::InitSslContext(dir.c_str()), 0);
  gw::set_tls_key_passphrase("Ph-8x2");
  EXPECT_EQ(0, gw::InitSslContext(dir.c_str()));
  gw::set_tls_key_passphrase("");
  for (const std::string& line : log_.lines()) {
    EXPECT_EQ(std::string::npos, line.find("Ph-8x2")) << line;
  }
}

TEST_F(LinkTlsTest, DetailedSetUpChecksTheKeyAgainstTheCertificate) {
  StartSim({"--data-servers", "0"});
  {
    wyq_test::ScopedChdir in_certs(sim_->cert_dir());
    ASSERT_TRUE(in_certs.ok());
    EXPECT_EQ(0, gw::InitSslContextDetail());
    EXPECT_TRUE(LogContains("ssl verify private key success!"));
  }
  // The detailed set-up leaves verification of the discovery server in place.
  EXPECT_EQ(0, ConnectTls("127.0.0.1"));
}

TEST_F(LinkTlsTest, MissingClientCertificateFailsTheSetUp) {
  wyq_test::ScopedTempDir empty;
  EXPECT_LT(gw::InitSslContext(empty.path().string().c_str()), 0);
  EXPECT_TRUE(LogContains("set certificate["));
}

}  // namespace
}  // namespace wyq_link_test
