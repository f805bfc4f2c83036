// The boot loader served on a line: answers go out as the host's bytes come
// in, a G ends the service, a host that holds reset (DTR, seen as DSR
// through a null-modem cable) ends it too, and a line that hangs up ends it.
// The line here is a socket pair; the modem signals are the test's.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "isp_server.h"
#include "lpc2103/bootloader.h"
#include "lpc2103/flash.h"

namespace {

struct Line {
    int host = -1, chip = -1;
    Line()
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) throw std::runtime_error("socketpair");
        host = sv[0];
        chip = sv[1];
    }
    ~Line()
    {
        if (host >= 0) ::close(host);
        ::close(chip);
    }
    void send(const std::string &s) { ASSERT_EQ(::write(host, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    std::string received()
    {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(host, buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }
};

const std::string kHandshake = "?Synchronized\r\n14746\r\n";

TEST(IspServer, GoEndsTheServiceAfterItsAnswerIsOut)
{
    Line line;
    sim::Flash flash;
    sim::BootLoader loader(flash);
    IspServer server(line.chip, false, loader, [] { return std::optional<ModemLines>(); });
    line.send(kHandshake + "U 23130\r\nG 256 T\r\nJ\r\n");
    EXPECT_EQ(server.serve(10.0), IspServer::End::Go);
    std::string got = line.received();
    EXPECT_EQ(got.rfind("Synchronized\r\n", 0), 0u) << got;
    EXPECT_NE(got.find("G 256 T\r0\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("327441"), std::string::npos) << "the loader answered after G: " << got;
    ASSERT_TRUE(loader.go());
    EXPECT_TRUE(loader.go()->thumb);
}

TEST(IspServer, AHostHoldingResetEndsTheServiceWhenItLetsGo)
{
    Line line;
    sim::Flash flash;
    sim::BootLoader loader(flash);
    int polls = 0;
    // Reset is asserted once the handshake is through, for a few polls.
    auto modem = [&]() -> std::optional<ModemLines> {
        bool held = loader.stage() == sim::BootLoader::Stage::Commands && polls++ < 5;
        return ModemLines{held, false};
    };
    IspServer server(line.chip, false, loader, modem);
    line.send(kHandshake);
    EXPECT_EQ(server.serve(10.0), IspServer::End::Reset);
    EXPECT_GE(polls, 5);
    EXPECT_NE(line.received().find("14746\rOK\r\n"), std::string::npos);
}

TEST(IspServer, ALineThatHangsUpEndsTheService)
{
    Line line;
    sim::Flash flash;
    sim::BootLoader loader(flash);
    IspServer server(line.chip, false, loader, [] { return std::optional<ModemLines>(); });
    signal(SIGPIPE, SIG_IGN);  // a socket's closed peer; a terminal gives EIO
    line.send("?");
    ::close(line.host);
    line.host = -1;
    EXPECT_EQ(server.serve(10.0), IspServer::End::HungUp);
}

TEST(IspServer, NoHostBeforeTheDeadlineEndsAtTheDeadline)
{
    Line line;
    sim::Flash flash;
    sim::BootLoader loader(flash);
    IspServer server(line.chip, false, loader, [] { return std::optional<ModemLines>(); });
    EXPECT_EQ(server.serve(0.05), IspServer::End::TimeLimit);
}

}  // namespace
