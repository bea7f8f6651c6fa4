// Set and get as the configuration protocol defines them, on one device, and the same over a
// UAPI connection.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "engine/wireguard/device_fixture.h"

namespace velto::wireguard::testing {
namespace {

class WireGuardUAPI : public TwoDevices {
 protected:
  void SetUp() override { a_ = Make(); }
  std::string Key() {
    auto kp = noise::GenerateKeyPair();
    EXPECT_TRUE(kp);
    return hex::Encode(kp->public_key);
  }
  std::string GetText() {
    auto t = a_.dev->IpcGet();
    EXPECT_TRUE(t);
    return t ? *t : "";
  }
};

TEST_F(WireGuardUAPI, GetListsDeviceAndPeersInProtocolOrder) {
  const std::string p1 = Key(), p2 = Key(), psk(64, 'a');
  // Down, so that the keepalive interval sends nothing to the documentation addresses.
  ASSERT_TRUE(a_.dev->Down());
  ASSERT_TRUE(a_.dev->IpcSet("public_key=" + p1 + "\npreshared_key=" + psk +
                             "\nendpoint=[2001:db8::1]:51820\npersistent_keepalive_interval=7\n"
                             "allowed_ip=10.1.0.0/16\nallowed_ip=fd00::/64\n"
                             "public_key=" +
                             p2 + "\nendpoint=192.0.2.1:1\n"));
  const std::string want =
      "private_key=" + a_.Priv() + "\nlisten_port=" + std::to_string(a_.port) +
      "\npublic_key=" + p1 + "\npreshared_key=" + psk +
      "\nprotocol_version=1\nendpoint=[2001:db8::1]:51820\nlast_handshake_time_sec=0\n"
      "last_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=7\n"
      "allowed_ip=10.1.0.0/16\nallowed_ip=fd00::/64\n"
      "public_key=" +
      p2 + "\npreshared_key=" + std::string(64, '0') +
      "\nprotocol_version=1\nendpoint=192.0.2.1:1\nlast_handshake_time_sec=0\n"
      "last_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=0\n";
  EXPECT_EQ(GetText(), want);
}

TEST_F(WireGuardUAPI, UpdateOnlyRemoveAndReplace) {
  const std::string p1 = Key(), p2 = Key(), p3 = Key();
  ASSERT_TRUE(a_.dev->IpcSet("public_key=" + p1 +
                             "\nallowed_ip=10.1.0.0/16\n"
                             "allowed_ip=10.2.0.0/16\npublic_key=" +
                             p2 + "\n"));
  // update_only does not create a peer, but changes an existing one.
  ASSERT_TRUE(a_.dev->IpcSet("public_key=" + p3 + "\nupdate_only=true\nallowed_ip=10.3.0.0/16\n"));
  EXPECT_EQ(GetText().find(p3), std::string::npos);
  ASSERT_TRUE(a_.dev->IpcSet("public_key=" + p1 +
                             "\nupdate_only=true\nreplace_allowed_ips=true\n"
                             "allowed_ip=10.9.0.0/16\n"));
  std::string t = GetText();
  EXPECT_EQ(t.find("allowed_ip=10.1.0.0/16"), std::string::npos);
  EXPECT_NE(t.find("allowed_ip=10.9.0.0/16"), std::string::npos);
  // An allowed IP given to another peer moves there.
  ASSERT_TRUE(a_.dev->IpcSet("public_key=" + p2 + "\nallowed_ip=10.9.0.0/16\n"));
  t = GetText();
  EXPECT_LT(t.find("public_key=" + p2), t.find("allowed_ip=10.9.0.0/16"));
  ASSERT_TRUE(a_.dev->IpcSet("public_key=" + p1 + "\nremove=true\n"));
  EXPECT_EQ(GetText().find(p1), std::string::npos);
  ASSERT_TRUE(a_.dev->IpcSet("replace_peers=true\npublic_key=" + p3 + "\n"));
  t = GetText();
  EXPECT_EQ(t.find(p2), std::string::npos);
  EXPECT_NE(t.find(p3), std::string::npos);
}

TEST_F(WireGuardUAPI, BadLinesGiveErrnoNamingKeyAndLineNeverTheValue) {
  const std::string p1 = Key();
  const std::string secretish = std::string(63, 'f') + "g";  // not hex at its end
  struct Case {
    std::string text;
    int64_t errno_value;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"private_key=" + secretish + "\n", -EINVAL, "failed to set private_key on line 1"},
      {"public_key=" + p1 + "\npreshared_key=" + secretish + "\n", -EINVAL,
       "failed to set preshared_key on line 2"},
      {"private_key=" + std::string(62, 'a') + "\n", -EINVAL,
       "failed to set private_key on line 1"},
      {"listen_port=70000\n", -EINVAL, "failed to parse listen_port on line 1"},
      {"no equals sign\n", -EPROTO, "failed to parse line on line 1"},
      {"bogus=1\n", -EINVAL, "invalid UAPI device key on line 1"},
      {"public_key=" + p1 + "\nendpoint=nowhere\n", -EINVAL, "failed to set endpoint on line 2"},
      {"public_key=" + p1 + "\nallowed_ip=10.0.0.0/40\n", -EINVAL,
       "failed to set allowed ip on line 2"},
      {"public_key=" + p1 + "\nremove=yes\n", -EINVAL,
       "failed to set remove, invalid value on line 2"},
      {"public_key=" + p1 + "\nbogus=1\n", -EINVAL, "invalid UAPI peer key on line 2"},
      {"replace_peers=false\n", -EINVAL, "failed to set replace_peers, invalid value on line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto st = a_.dev->IpcSet(c.text);
    ASSERT_FALSE(st);
    EXPECT_EQ(UAPIErrno(st.error()), c.errno_value);
    EXPECT_EQ(st.error().Message(), c.message);
    EXPECT_EQ(st.error().Message().find(std::string(20, 'f')), std::string::npos);
  }
  EXPECT_EQ(UAPIErrno(Error{}), 0);
}

TEST_F(WireGuardUAPI, ServesGetAndSetOverAConnection) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::thread server([&] {
    ServeUAPIConnection(*a_.dev, fds[1]);
    close(fds[1]);
  });
  auto exchange = [&](const std::string& req) {
    EXPECT_EQ(write(fds[0], req.data(), req.size()), static_cast<ssize_t>(req.size()));
    std::string reply;
    char buf[4096];
    while (reply.size() < 2 || reply.substr(reply.size() - 2) != "\n\n") {
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
    return reply;
  };
  const std::string p1 = Key();
  EXPECT_EQ(exchange("set=1\npublic_key=" + p1 + "\nallowed_ip=10.0.0.0/8\n\n"), "errno=0\n\n");
  EXPECT_EQ(exchange("set=1\nlisten_port=x\n\n"), "errno=-22\n\n");
  std::string got = exchange("get=1\n\n");
  EXPECT_EQ(got.rfind("private_key=" + a_.Priv() + "\n", 0), 0u);
  EXPECT_NE(got.find("allowed_ip=10.0.0.0/8\n"), std::string::npos);
  EXPECT_TRUE(got.ends_with("\nerrno=0\n\n"));
  close(fds[0]);
  server.join();
}

}  // namespace
}  // namespace velto::wireguard::testing
