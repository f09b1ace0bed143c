// Who holds the far end of a loopback connection, read from the kernel's socket table, and the
// polkit action that the build configures for the installed shell.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "build_settings.h"
#include "platform/posix/socket_table.h"

using namespace halvoran;
using platform::TcpFourTuple;

namespace {

constexpr uint32_t LOOPBACK = 0x7F000001;

// As /proc/net/tcp prints it on a little-endian machine: 127.0.0.1 is 0100007F.
constexpr std::string_view TABLE =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 0100007F:C350 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
    "4711 1 0 100 0 0 10 0\n"
    // A closed socket waiting out its time: the kernel shows user 0 and no inode.
    "   1: 0100007F:9C41 0100007F:C350 06 00000000:00000000 03:00001770 00000000     0        0 0 "
    "3 0\n"
    // The same tuple for another user, and the listener's side of a live connection.
    "   2: 0100007F:9C42 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 "
    "5120 1 0 20 4 30 10 -1\n"
    "   3: 0100007F:C350 0100007F:9C42 01 00000000:00000000 00:00000000 00000000  1000        0 "
    "5121 1 0 20 4 30 10 -1\n"
    "   4: 0100007F:9C43 0100007F:C350 04 00000000:00000000 00:00000000 00000000     0        0 "
    "5200 1 0 20 4 30 10 -1\n"
    // From another loopback address.
    "   5: 0200007F:9C44 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 "
    "5300 1 0 20 4 30 10 -1\n"
    // Not well formed: too few fields, a bad address, a uid that is not a number.
    "   6: 0100007F:9C45 0100007F:C350 01 00000000:00000000\n"
    "   7: 100007F:9C46 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 "
    "5400 1\n"
    "   8: 0100007F:9C47 0100007F:C350 01 00000000:00000000 00:00000000 00000000    -1        0 "
    "5500 1\n"
    "   9: 0100007F:9C48 0100007F:C350 01 00000000:00000000 00:00000000 00000000 99999999999 0 "
    "5600 1\n";

std::optional<uint32_t> owner(uint32_t address, uint16_t port) {
    return platform::open_socket_owner(TABLE, TcpFourTuple{address, port, LOOPBACK, 0xC350});
}

}  // namespace

TEST(LoopbackPeer, OnlyAnOpenSocketHasAnOwner) {
    EXPECT_EQ(owner(LOOPBACK, 0x9C42), 1000u);
    EXPECT_EQ(owner(LOOPBACK, 0x9C43), 0u);
    EXPECT_EQ(owner(0x7F000002, 0x9C44), 0u);
    EXPECT_EQ(owner(LOOPBACK, 0x9C44), std::nullopt);  // the address is part of the tuple
    EXPECT_EQ(owner(LOOPBACK, 0x9C41), std::nullopt);  // closed: listed as user 0, but no inode
    for (uint16_t port : {0x9C45, 0x9C46, 0x9C47, 0x9C48, 0x1234})
        EXPECT_EQ(owner(LOOPBACK, port), std::nullopt) << port;
    // The listener's own side is not the peer.
    EXPECT_EQ(platform::open_socket_owner(TABLE, TcpFourTuple{LOOPBACK, 0xC350, LOOPBACK, 0x9C41}),
              std::nullopt);
    EXPECT_EQ(platform::open_socket_owner("", TcpFourTuple{LOOPBACK, 1, LOOPBACK, 2}),
              std::nullopt);
}

TEST(PolkitAction, NamesTheInstalledShell) {
    std::ifstream in(HALVORAN_GENERATED_DIR "/com.halvoran.desktop.policy", std::ios::binary);
    ASSERT_TRUE(in);
    std::string policy{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::string path = std::string(build::INSTALL_ROOT) + "/halvoran-desktop";
    EXPECT_NE(policy.find("<annotate key=\"org.freedesktop.policykit.exec.path\">" + path +
                          "</annotate>"),
              std::string::npos)
        << policy;
    EXPECT_NE(policy.find("<allow_active>auth_admin</allow_active>"), std::string::npos);
}
