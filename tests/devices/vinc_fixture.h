// A controller on a fake UART1 with a stick directory of its own.
#pragma once
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "devices/vinculum.h"
#include "fake_port.h"

// Members are built in declaration order: port takes clock and vinc takes both, so clock must stay
// first and port before vinc.
struct VincTest : ::testing::Test {
    sim::Clock clock;
    FakePort port{clock, sim::Vinculum::kBit9600};
    sim::Vinculum vinc{clock, port};
    std::filesystem::path dir;

    void SetUp() override
    {
        port.peer = &vinc;
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Of this process: other checkouts on the machine run the same tests.
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        for (char &c : name)
            if (c == '/') c = '_';  // parameterised suites and cases
        dir = std::filesystem::temp_directory_path() / ("device_tests_V_" + std::to_string(::getpid())) / name;
        std::filesystem::remove_all(dir);
        vinc.set_stick_dir(dir);
    }
    void TearDown() override
    {
        std::filesystem::remove_all(dir);
        std::error_code ec;
        std::filesystem::remove(dir.parent_path(), ec);  // once empty
    }

    void run_ms(double ms) { clock.advance(sim::ms_to_ticks(ms)); }
    void pins(int pin, bool level) { vinc.on_pin(pin, level, clock.now()); }
    // Sets the PROG level before reset falls and returns as reset is released; the caller must run
    // the clock on to get the start text.
    void reset_pulse(bool prog = true)
    {
        pins(sim::Vinculum::kPinProg, prog);
        pins(sim::Vinculum::kPinReset, false);
        run_ms(1);
        pins(sim::Vinculum::kPinReset, true);
    }
    // Until the line from the controller has been quiet for a while.
    std::string answer(double quiet_ms = 5)
    {
        // A window counts only if the port was idle at both ends and received nothing between, so
        // a reply that pauses longer than quiet_ms would be cut short.
        for (;;) {
            size_t n = port.got.size();
            bool was_idle = port.idle();
            run_ms(quiet_ms);
            if (was_idle && port.got.size() == n && port.idle()) break;
        }
        return port.take();
    }
    std::string say(const std::vector<uint8_t> &cmd)
    {
        port.send(cmd);
        return answer();
    }
    std::string say(const std::string &cmd) { return say(std::vector<uint8_t>(cmd.begin(), cmd.end())); }

    // Reset, sign-on (and detection), short commands at 921600.
    void bring_up()
    {
        reset_pulse();
        run_ms(600);
        port.take();
        ASSERT_EQ(say("SCS\r"), ">\r");
        // One prompt comes at the old rate and one at the new, hence the 20 ms window; port.bit
        // may change only after both.
        port.send(bytes({0x14, 0x20, 0x03, 0x80, 0x00, 0x0D}));
        ASSERT_EQ(answer(20), ">\r>\r");
        port.bit = sim::Vinculum::kBit921600;
    }

    static std::vector<uint8_t> named(int op, const std::string &name)
    {
        // Op, space and CR add three bytes, so A.TXT makes 8. The name goes out unchecked, which
        // lets tests send a bad one.
        std::vector<uint8_t> v(name.size() + 3);
        v[0] = static_cast<uint8_t>(op);
        v[1] = 0x20;
        for (size_t i = 0; i < name.size(); ++i) v[i + 2] = static_cast<uint8_t>(name[i]);
        v.back() = 0x0D;
        return v;
    }
    // The count goes most significant byte first: 1500 becomes 00 00 05 DC.
    static std::vector<uint8_t> write_cmd(uint32_t n)
    {
        return bytes({0x08, 0x20, int(n >> 24), int((n >> 16) & 0xFF), int((n >> 8) & 0xFF), int(n & 0xFF), 0x0D});
    }
    // A missing file reads as empty, the same as a file of no bytes.
    std::vector<uint8_t> file(const std::string &name) const
    {
        std::ifstream f(dir / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), {}};
    }
};
