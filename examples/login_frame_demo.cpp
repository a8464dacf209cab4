// Builds the login request a client sends to a data server and prints it decoded,
// together with the size of its serialized header and body.

#include <chrono>
#include <cstdio>
#include <string>

#include "EMessageType.pb.h"
#include "Login.pb.h"
#include "MessageBody.pb.h"
#include "MessageHeader.pb.h"

namespace model = com::tazq::wyq::nembrix::model;

int main() {
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();

  model::MessageHeader header;
  header.set_apptype(101);
  header.set_messageclassification(1001);
  header.set_messageid(now_ms);
  header.set_sendingtime(now_ms);
  header.set_senderid("example-host_1");

  model::MessageBody body;
  body.set_type(model::LOGIN_REQUEST);
  body.set_interactionid(now_ms);
  model::LoginRequest* login = body.mutable_loginrequest();
  login->set_apptype(101);
  login->set_appversion("cpp_3.2.14_20240724");
  login->mutable_uwt()->set_username("demo-user");
  login->mutable_uwt()->set_token("demo-token");

  std::printf("header (%zu bytes):\n%s\n", header.ByteSizeLong(), header.DebugString().c_str());
  std::printf("body (%zu bytes):\n%s", body.ByteSizeLong(), body.DebugString().c_str());
  return 0;
}
