// The card model at the byte-exchange level, driven by a scripted host.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "devices/sdcard.h"
#include "image.h"

using sim::CardKind;
using sim::SdCard;
using sim::SdFaults;
using sim::Ticks;

namespace {

constexpr Ticks kByteTicks = 32;  // one frame at 14.7 MHz

// The clock must be declared before the card: members are built in declaration order and the card
// takes the clock in its constructor. Time moves only through x() and explicit advances, so a test
// can compute when busy or access time ends to within a few bytes.
struct Host {
    sim::Clock clock;
    SdCard card;

    Host(const std::string &path, CardKind kind, sim::SdTiming timing = {}) : card(clock, path, kind, timing)
    {
        clock.set_clocks(1, 1);
    }

    uint8_t x(uint8_t b = 0xFF)
    {
        // The clock moves before the exchange, so the card sees the time at which the byte is
        // complete. A byte of 0xFF keeps the data line high, which is what a host sends while it
        // merely listens.
        clock.advance(kByteTicks);
        return card.exchange(b);
    }
    // The argument says whether the card is selected, while the pin gets the electrical level:
    // cs(true) drives chip select to 0.
    void cs(bool low) { card.on_pin(SdCard::kCsPin, !low, clock.now()); }
    void power_up()
    {
        cs(false);
        // Ten bytes are 80 clocks with chip select high, above the 74 an SD card needs before it
        // listens for CMD0.
        for (int i = 0; i < 10; ++i) x();
    }
    // A negative crc asks for the right CRC7, and any other value goes out as given, so a test can
    // send a wrong one. The last byte holds the CRC in its upper seven bits and an end bit of 1.
    // Bytes the card returns during the frame are dropped.
    void frame(uint8_t c, uint32_t arg, int crc = -1)
    {
        uint8_t f[6] = {uint8_t(0x40 | c), uint8_t(arg >> 24), uint8_t(arg >> 16), uint8_t(arg >> 8), uint8_t(arg), 0};
        f[5] = crc >= 0 ? uint8_t(crc) : uint8_t((sim::sd_crc7(f, 5) << 1) | 1);
        for (uint8_t b : f) x(b);
    }
    // One command in its own selection; the card stays selected after it.
    uint8_t cmd(uint8_t c, uint32_t arg, int crc = -1, int polls = 10)
    {
        // Raising chip select first ends whatever selection or unread data the last command left,
        // and the byte clocked while it is high separates the two commands.
        cs(false);
        x();
        cs(true);
        frame(c, arg, crc);
        uint8_t r = 0xFF;
        // An R1 has bit 7 clear, so the first byte below 0x80 ends the polling. If none comes, the
        // result stays 0xFF, which the tests read as no answer. A card holding the line low gives
        // 0x00 here, which looks like a good R1.
        for (int i = 0; i < polls && (r & 0x80); ++i) r = x();
        return r;
    }
    std::vector<uint8_t> bytes(size_t n)
    {
        std::vector<uint8_t> v(n);
        for (auto &b : v) b = x();
        return v;
    }
    // The usual SD/MMC bring-up; returns the OCR byte 0.
    uint8_t init()
    {
        power_up();
        EXPECT_EQ(cmd(0, 0), 0x01);
        CardKind k = card.kind();
        // The older kinds answer CMD8 as an illegal command and send no echo, so it is left out
        // for them.
        if (k == CardKind::Sd2 || k == CardKind::Sdhc) {
            EXPECT_EQ(cmd(8, 0x1AA), 0x01);
            // The four echo bytes that follow the R1 are clocked out and dropped here.
            bytes(4);
        }
        // Each failed round moves simulated time on by 1 ms, so a slow card gets about two
        // seconds. If it is still idle then, the CMD58 check below fails because its R1 is not 0.
        for (int i = 0; i < 2000; ++i) {
            uint8_t r;
            if (k == CardKind::Mmc) {
                r = cmd(1, 0);
            } else {
                cmd(55, 0);
                // Bit 30 tells the card that the host handles high capacity; without it an Sdhc
                // card stays idle.
                r = cmd(41, 1u << 30);
            }
            if (r == 0) break;
            clock.advance(sim::ms_to_ticks(1));
        }
        EXPECT_EQ(cmd(58, 0), 0x00);
        return bytes(4)[0];
    }
    // Reads after a CMD17 R1 of 0: token (after at most `wait` 0xFF), data, CRC.
    uint8_t token(int wait = 100000)
    {
        uint8_t t = 0xFF;
        // Stops at the first byte other than 0xFF, so an error token is returned just like the
        // start token 0xFE, and the caller must compare. A result of 0xFF means the wait ran out.
        for (int i = 0; i < wait && t == 0xFF; ++i) t = x();
        return t;
    }
    void end()
    {
        cs(false);
        x();
    }
};

std::vector<uint8_t> block_with_crc(const std::vector<uint8_t> &data)
{
    std::vector<uint8_t> b = data;
    uint16_t crc = sim::sd_crc16(data.data(), data.size());
    // The CRC goes high byte first, as on the wire, so a 512-byte sector gives 514 bytes that
    // compare directly with bytes(514).
    b.push_back(uint8_t(crc >> 8));
    b.push_back(uint8_t(crc));
    return b;
}

// Sends a whole write after the R1: gap, token, data, CRC; returns the data response.
uint8_t send_block(Host &h, const std::vector<uint8_t> &data, bool crc = false)
{
    h.x();
    // 0xFE is the start token of a single block. The byte before it is the gap required after the
    // R1, and the card counts tokens sent without one.
    h.x(0xFE);
    for (uint8_t b : data) h.x(b);
    if (crc) {
        uint16_t c = sim::sd_crc16(data.data(), data.size());
        h.x(uint8_t(c >> 8));
        h.x(uint8_t(c));
    } else {
        // These two bytes stand where the CRC belongs. Their value 0xFFFF matters only to a card
        // that has data CRC checking turned on.
        h.x();
        h.x();
    }
    uint8_t r = 0xFF;
    // A data response has bit 4 clear and bit 0 set: 0x05, 0x0B and 0x0D all give 0x01 under the
    // mask 0x11, while an idle 0xFF gives 0x11 and polling goes on. A card that has gone silent
    // yields 0xFF. Busy is not waited for, so the caller can measure it.
    for (int i = 0; i < 8 && (r & 0x11) != 0x01; ++i) r = h.x();
    return r;
}

std::vector<uint8_t> filled(uint8_t v) { return std::vector<uint8_t>(512, v); }

}  // namespace

TEST(CardCrc, KnownValues)
{
    const uint8_t cmd0[] = {0x40, 0, 0, 0, 0};
    const uint8_t cmd8[] = {0x48, 0, 0, 0x01, 0xAA};
    const uint8_t cmd17[] = {0x51, 0, 0, 0, 0};
    // sd_crc7 returns the bare seven bits, so the frame byte needs the shift and the end bit: 0x4A
    // becomes 0x95.
    EXPECT_EQ((sim::sd_crc7(cmd0, 5) << 1) | 1, 0x95);
    EXPECT_EQ((sim::sd_crc7(cmd8, 5) << 1) | 1, 0x87);
    EXPECT_EQ(sim::sd_crc7(cmd17, 5), 0x2A);
    const char *check = "123456789";
    // 0x31C3 is the published check value for this string with polynomial 0x1021 and a start value
    // of zero; other CRC-16 variants give different results.
    EXPECT_EQ(sim::sd_crc16(reinterpret_cast<const uint8_t *>(check), 9), 0x31C3);
    auto ff = filled(0xFF);
    EXPECT_EQ(sim::sd_crc16(ff.data(), 512), 0x7FA1);
}

TEST(CardKindNames, ParseAndDefault)
{
    for (CardKind k : {CardKind::Mmc, CardKind::Sd1, CardKind::Sd2, CardKind::Sdhc})
        EXPECT_EQ(sim::parse_card_kind(sim::card_kind_name(k)), k);
    EXPECT_THROW(sim::parse_card_kind("sdxc"), std::invalid_argument);
    EXPECT_EQ(sim::default_card_kind(64u << 20), CardKind::Sd2);
    // The limit belongs to the lower kind: exactly 2 GiB is still Sd2, and one sector more makes
    // it Sdhc.
    EXPECT_EQ(sim::default_card_kind(uint64_t(2) << 30), CardKind::Sd2);
    EXPECT_EQ(sim::default_card_kind((uint64_t(2) << 30) + 512), CardKind::Sdhc);
}

TEST(CardModel, RefusesMissingOrTinyImage)
{
    sim::Clock clock;
    EXPECT_THROW(SdCard(clock, "/nonexistent/card.img", CardKind::Sd2), std::runtime_error);
    cardtest::Image tiny(0);
    EXPECT_THROW(SdCard(clock, tiny.path(), CardKind::Sd2), std::runtime_error);
}

// A 2 TiB card from a sparse image: its last sector reads and writes like
// any other, and only what was written takes room on the host.
TEST(CardModel, ServesASparseImageUpTo2TiB)
{
    namespace fs = std::filesystem;
    // The process id keeps test processes running side by side from sharing the file.
    fs::path p = fs::path(::testing::TempDir()) / ("sparse-" + std::to_string(::getpid()) + ".img");
    {
        // resize_file needs an existing file. The temporary stream creates an empty one and closes
        // it at the end of the statement.
        std::ofstream(p, std::ios::binary | std::ios::trunc);
    }
    // One sector over 2 TiB makes 2^32 + 1 sectors, one more than a 32-bit block number can
    // address, so the card must refuse the image.
    fs::resize_file(p, (uint64_t(2) << 40) + 512);
    sim::Clock clock;
    EXPECT_THROW(SdCard(clock, p.string(), CardKind::Sdhc), std::runtime_error);
    fs::resize_file(p, uint64_t(2) << 40);
    {
        // This inner scope destroys the card before the file is measured and removed.
        Host h(p.string(), CardKind::Sdhc);
        h.init();
        // 2^41 bytes in sectors of 512 are 2^32, which no longer fits in 32 bits, so the count has
        // to be 64 bits wide even though the last block number, 0xFFFFFFFF, still fits.
        EXPECT_EQ(h.card.sectors(), uint64_t(1) << 32);
        const uint32_t last = 0xFFFFFFFFu;
        ASSERT_EQ(h.cmd(17, last), 0x00);
        EXPECT_EQ(h.token(), 0xFE);
        // The unwritten parts of a sparse file read as zeros.
        EXPECT_EQ(h.bytes(514), block_with_crc(filled(0)));
        h.end();
        ASSERT_EQ(h.cmd(24, last), 0x00);
        EXPECT_EQ(send_block(h, filled(0x5A)) & 0x1F, 0x05);
        // The read that follows needs the card out of busy, because a command sent while busy is
        // ignored.
        for (int i = 0; i < 100000 && h.x() != 0xFF; ++i) {
        }
        h.end();
        ASSERT_EQ(h.cmd(17, last), 0x00);
        EXPECT_EQ(h.token(), 0xFE);
        EXPECT_EQ(h.bytes(514), block_with_crc(filled(0x5A)));
        h.end();
    }
    struct stat sb {};
    ASSERT_EQ(::stat(p.c_str(), &sb), 0);
    // st_blocks counts units of 512 bytes actually allocated. The 1 MiB limit leaves room for file
    // system overhead around the one written sector.
    EXPECT_LE(uint64_t(sb.st_blocks) * 512, uint64_t(1) << 20) << "the image is no longer sparse";
    fs::remove(p);
}

TEST(CardModel, NeedsPowerUpClocksAndGoodCrcBeforeSpiMode)
{
    cardtest::Image img(64);
    Host h(img.path(), CardKind::Sd2);
    // Too few clocks with CS high: CMD0 goes unheard.
    h.cs(false);
    // Five bytes are 40 clocks, and cmd() adds just one more byte before it selects the card,
    // which is still short of 74.
    for (int i = 0; i < 5; ++i) h.x();
    EXPECT_EQ(h.cmd(0, 0), 0xFF);
    h.cs(false);
    for (int i = 0; i < 10; ++i) h.x();
    // Still in bus mode: a CMD0 with a wrong CRC and any other command are not answered.
    EXPECT_EQ(h.cmd(0, 0, 0x01), 0xFF);
    EXPECT_EQ(h.cmd(58, 0), 0xFF);
    EXPECT_EQ(h.cmd(0, 0, 0x95), 0x01);
    // In SPI mode CMD0 and CMD8 still check their CRC; others do not.
    EXPECT_EQ(h.cmd(0, 0, 0x01), 0x09);
    EXPECT_EQ(h.cmd(8, 0x1AA, 0x01), 0x09);
    EXPECT_EQ(h.cmd(58, 0, 0x01), 0x01);
    EXPECT_EQ(h.cmd(8, 0x1AA, 0x87), 0x01);
    EXPECT_EQ(h.bytes(4), (std::vector<uint8_t>{0x00, 0x00, 0x01, 0xAA}));
}

TEST(CardModel, DeselectedCardIgnoresTheBus)
{
    cardtest::Image img(64);
    Host h(img.path(), CardKind::Sd2);
    h.power_up();
    h.cs(false);
    // The frame itself is valid and the card has had its clocks, so chip select alone explains the
    // silence. The later CMD0 shows that the ignored bytes did no harm to the power-up state.
    h.frame(0, 0, 0x95);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(h.x(), 0xFF);
    EXPECT_EQ(h.card.count(0), 0u);
    EXPECT_EQ(h.cmd(0, 0), 0x01);
}

// The answers of each kind along the bring-up.
struct KindCase {
    CardKind kind;
    // The first four are the R1 expected while the card is still idle, where 0x05 means idle plus
    // illegal command. ocr0 is the first OCR byte once ready, and cmd16_1024 the R1 to a block
    // length of 1024.
    uint8_t cmd8, cmd55, acmd41, cmd1, ocr0, cmd16_1024;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// KindCase. Without it a failing case is printed as raw bytes.
void PrintTo(const KindCase &c, std::ostream *os) { *os << sim::card_kind_name(c.kind); }

class CardInit : public ::testing::TestWithParam<KindCase> {};

TEST_P(CardInit, AnswersAsItsGeneration)
{
    const KindCase &c = GetParam();
    cardtest::Image img(64);
    Host h(img.path(), c.kind);
    h.power_up();
    ASSERT_EQ(h.cmd(0, 0), 0x01);
    EXPECT_EQ(h.cmd(8, 0x1AA), c.cmd8);
    // An accepted CMD8 is followed by four more bytes, the last two echoing the argument 0x1AA.
    if (c.cmd8 == 0x01) {
        EXPECT_EQ(h.bytes(4), (std::vector<uint8_t>{0x00, 0x00, 0x01, 0xAA}));
    }
    // Data commands are refused before initialisation.
    EXPECT_EQ(h.cmd(17, 0), 0x05);
    EXPECT_EQ(h.cmd(16, 512), 0x05);
    EXPECT_EQ(h.cmd(58, 0), 0x01);
    EXPECT_EQ(h.bytes(4)[0] & 0x80, 0);  // not powered up yet
    EXPECT_EQ(h.cmd(55, 0), c.cmd55);
    EXPECT_EQ(h.cmd(41, 1u << 30), c.acmd41);
    EXPECT_EQ(h.cmd(1, 0), c.cmd1);
    // The polls above have started the card's initialisation time, so a single further poll after
    // this wait must find it ready.
    h.clock.advance(sim::ms_to_ticks(300));
    if (c.kind == CardKind::Mmc) {
        EXPECT_EQ(h.cmd(1, 0), 0x00);
    } else {
        h.cmd(55, 0);
        EXPECT_EQ(h.cmd(41, 1u << 30), 0x00);
    }
    EXPECT_TRUE(h.card.ready());
    EXPECT_EQ(h.cmd(58, 0), 0x00);
    // 0x80 is the power-up bit, now set. Sdhc adds the capacity bit 0x40, giving 0xC0, which tells
    // a host to use block numbers.
    EXPECT_EQ(h.bytes(4), (std::vector<uint8_t>{c.ocr0, 0xFF, 0x80, 0x00}));
    EXPECT_EQ(h.cmd(16, 512), 0x00);
    // The byte-addressed kinds refuse a length of 1024 with the parameter error 0x40, while Sdhc
    // accepts the command.
    EXPECT_EQ(h.cmd(16, 1024), c.cmd16_1024);
    EXPECT_EQ(h.cmd(32, 0), 0x04);  // not modelled (erase): illegal
}

// The values follow the field order of KindCase. Mmc is the one kind that starts through CMD1 and
// refuses CMD55. The lambda makes the names part of the test names, so they must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, CardInit,
                         ::testing::Values(KindCase{CardKind::Mmc, 0x05, 0x05, 0x05, 0x01, 0x80, 0x40},
                                           KindCase{CardKind::Sd1, 0x05, 0x01, 0x01, 0x05, 0x80, 0x40},
                                           KindCase{CardKind::Sd2, 0x01, 0x01, 0x01, 0x05, 0x80, 0x40},
                                           KindCase{CardKind::Sdhc, 0x01, 0x01, 0x01, 0x05, 0xC0, 0x00}),
                         [](const auto &info) { return std::string(sim::card_kind_name(info.param.kind)); });

TEST(CardModel, LeavesIdleOnlyAfterItsTimeAndPolls)
{
    cardtest::Image img(64);
    sim::SdTiming t;
    t.init_time = sim::ms_to_ticks(100);
    // Both conditions must hold: 100 ms since the first poll and at least three polls.
    t.init_polls = 3;
    Host h(img.path(), CardKind::Sd2, t);
    h.power_up();
    h.cmd(0, 0);
    h.clock.advance(sim::ms_to_ticks(500));  // time before the first poll does not count
    h.cmd(55, 0);
    EXPECT_EQ(h.cmd(41, 0), 0x01);
    h.clock.advance(sim::ms_to_ticks(99));
    h.cmd(55, 0);
    EXPECT_EQ(h.cmd(41, 0), 0x01);
    h.clock.advance(sim::ms_to_ticks(2));
    h.cmd(55, 0);
    EXPECT_EQ(h.cmd(41, 0), 0x00);  // third poll, 101 ms after the first
    // CMD0 starts over.
    EXPECT_EQ(h.cmd(0, 0), 0x01);
    h.cmd(55, 0);
    EXPECT_EQ(h.cmd(41, 0), 0x01);
}

TEST(CardModel, HighCapacityCardNeedsHcs)
{
    cardtest::Image img(64);
    Host h(img.path(), CardKind::Sdhc);
    h.power_up();
    h.cmd(0, 0);
    for (int i = 0; i < 5; ++i) {
        h.cmd(55, 0);
        // Argument 0 leaves bit 30 clear. The polls span 1.6 seconds, so the card stays idle
        // because of the missing bit and not for lack of time.
        EXPECT_EQ(h.cmd(41, 0), 0x01);
        h.clock.advance(sim::ms_to_ticks(400));
    }
}

TEST(CardModel, ResponseComesAfterNcrBytes)
{
    cardtest::Image img(64);
    for (unsigned late : {0u, 3u, 7u}) {
        Host h(img.path(), CardKind::Sd2);
        h.power_up();
        h.card.faults().answer_late = late;
        h.cs(true);
        h.frame(0, 0);
        // bytes() is used instead of cmd(), which would skip the fill bytes being counted. With
        // late at 3 the card sends four 0xFF and then the R1; the one extra byte is there even
        // with late at 0.
        std::vector<uint8_t> got = h.bytes(1 + late + 1);
        std::vector<uint8_t> want(1 + late, 0xFF);
        want.push_back(0x01);
        EXPECT_EQ(got, want) << "late " << late;
    }
}

// Addressing: byte addresses for the standard-capacity kinds, block numbers for Sdhc.
TEST(CardModel, ReadsSectorsWithTokenAndCrc)
{
    cardtest::Image img(64);
    for (CardKind k : {CardKind::Mmc, CardKind::Sd1, CardKind::Sd2, CardKind::Sdhc}) {
        Host h(img.path(), k);
        h.init();
        // Sector 5 is address 5 on Sdhc but 5 * 512 = 2560 on the other kinds.
        uint32_t unit = k == CardKind::Sdhc ? 1 : 512;
        // The token waits for the access time.
        Ticks t0 = h.clock.now();
        ASSERT_EQ(h.cmd(17, 5 * unit), 0x00) << sim::card_kind_name(k);
        EXPECT_EQ(h.token(), 0xFE);
        EXPECT_GE(h.clock.now() - t0, h.card.timing().read_access);
        EXPECT_EQ(h.bytes(514), block_with_crc(cardtest::pattern_sector(5)));
        EXPECT_EQ(h.x(), 0xFF);
        h.end();
        EXPECT_EQ(h.card.stats().sector_reads, 1u);
        if (k != CardKind::Sdhc) {
            // 2564 is inside the card but not on a sector boundary, which a byte-addressed card
            // refuses with the address error 0x20.
            EXPECT_EQ(h.cmd(17, 5 * 512 + 4), 0x20);
        }
        // Past the end: an address error.
        EXPECT_EQ(h.cmd(17, 64 * unit), 0x20);
        EXPECT_EQ(h.cmd(24, 64 * unit), 0x20);
        EXPECT_EQ(h.card.stats().sector_reads, 1u);
    }
}

TEST(CardModel, WriteLandsWhenAcceptedThenBusyForProgramTime)
{
    cardtest::Image img(64);
    for (CardKind k : {CardKind::Sd1, CardKind::Sdhc}) {
        Host h(img.path(), k);
        h.init();
        uint32_t unit = k == CardKind::Sdhc ? 1 : 512;
        auto before = img.all();
        // Both kinds write sector 9 of the same image, so each needs its own fill value for the
        // second write to show up as a change.
        auto data = filled(uint8_t(k == CardKind::Sdhc ? 0xA5 : 0x3C));
        ASSERT_EQ(h.cmd(24, 9 * unit), 0x00);
        EXPECT_EQ(img.all(), before);  // nothing before the data
        EXPECT_EQ(send_block(h, data), 0x05);
        // The data is in the image as soon as the response is sent; the busy time that follows
        // delays the host but not the store.
        EXPECT_EQ(img.sector(9), data);
        auto after = img.all();
        std::memcpy(before.data() + 9 * 512, data.data(), 512);
        EXPECT_EQ(after, before);  // and nothing else
        // Busy (0x00) for the programming time, even across a deselect.
        Ticks start = h.clock.now();
        EXPECT_EQ(h.x(), 0x00);
        h.end();
        h.cs(true);
        int busy = 0;
        while (h.x() == 0x00) ++busy;
        EXPECT_GT(busy, 0);
        Ticks held = h.clock.now() - start;
        EXPECT_GE(held, h.card.timing().program_time);
        // The host sees busy end only at a byte boundary, and the deselect and reselect cost bytes
        // as well, hence the slack of four byte times.
        EXPECT_LE(held, h.card.timing().program_time + 4 * kByteTicks);
        // The card's own figure is exact, since it is not rounded up to whole bytes like the time
        // measured by polling.
        EXPECT_EQ(h.card.stats().busy_ticks, h.card.timing().program_time);
        // The record holds sector numbers for either kind, so it says 9 and not the byte address
        // 4608.
        EXPECT_EQ(h.card.stats().written, (std::vector<uint32_t>{9}));
        EXPECT_EQ(h.card.stats().token_without_gap, 0u);
        EXPECT_EQ(h.card.stats().bytes_while_busy, 0u);
    }
}

TEST(CardModel, CommandSentWhileBusyIsIgnoredAndCounted)
{
    cardtest::Image img(64);
    Host h(img.path(), CardKind::Sd2);
    h.init();
    ASSERT_EQ(h.cmd(24, 0), 0x00);
    ASSERT_EQ(send_block(h, filled(1)), 0x05);
    // frame() is sent directly, because cmd() would raise chip select first. The 0xFF bytes of
    // ordinary busy polling are not counted, but no byte of this frame is 0xFF, so all six are.
    h.frame(17, 0);
    EXPECT_EQ(h.card.stats().bytes_while_busy, 6u);  // the whole frame
    EXPECT_EQ(h.card.count(17), 0u);
}

TEST(CardModel, DataCrcCheckedOnlyWhenEnabled)
{
    cardtest::Image img(64);
    sim::SdTiming t;
    t.check_data_crc = true;
    Host h(img.path(), CardKind::Sd2, t);
    h.init();
    auto old = img.sector(3);
    ASSERT_EQ(h.cmd(24, 3 * 512), 0x00);
    // The dummy CRC 0xFFFF does not match the data, so the block is refused with 0x0B, the CRC
    // error response.
    EXPECT_EQ(send_block(h, filled(7)), 0x0B);
    EXPECT_EQ(img.sector(3), old);
    ASSERT_EQ(h.cmd(24, 3 * 512), 0x00);
    EXPECT_EQ(send_block(h, filled(7), true), 0x05);
    EXPECT_EQ(img.sector(3), filled(7));
}

TEST(CardFaults, FailCommandOnceOrAlways)
{
    cardtest::Image img(64);
    Host h(img.path(), CardKind::Sd2);
    h.init();
    // The values are the command, the R1 to answer with and how many times. After one failure the
    // count is used up and the next CMD17 works.
    h.card.faults().fail_command = {17, 0x04, 1};
    EXPECT_EQ(h.cmd(17, 0), 0x04);
    EXPECT_EQ(h.cmd(17, 0), 0x00);
    h.card.faults().fail_command = {58, 0x08, SdFaults::kAlways};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(h.cmd(58, 0), 0x08);
}

TEST(CardFaults, StayBusyAfterNextWriteOrNow)
{
    cardtest::Image img(64);
    {
        Host h(img.path(), CardKind::Sd2);
        h.init();
        h.card.faults().stay_busy = SdFaults::Busy::AfterNextWrite;
        ASSERT_EQ(h.cmd(24, 0), 0x00);
        EXPECT_EQ(send_block(h, filled(2)), 0x05);
        // Five seconds are far beyond any programming time, so a line still low afterwards comes
        // from the fault.
        h.clock.advance(sim::ms_to_ticks(5000));
        EXPECT_EQ(h.cmd(58, 0), 0x00);  // the command bytes go nowhere, MISO low
        // The one CMD58 counted is the one from init(), which shows that the 0x00 above was the
        // busy line and no answer.
        EXPECT_EQ(h.card.count(58), 1u);
    }
    {
        Host h(img.path(), CardKind::Sd2);
        h.init();
        h.card.faults().stay_busy = SdFaults::Busy::Now;
        EXPECT_EQ(h.cmd(58, 0), 0x00);
        h.cs(false);
        EXPECT_EQ(h.x(), 0xFF);  // deselected it lets MISO go
    }
}

TEST(CardFaults, ReadErrorTokenForOneSector)
{
    cardtest::Image img(64);
    Host h(img.path(), CardKind::Sd2);
    h.init();
    // The fault is tied to sector 4, so reading sector 3 first neither triggers it nor uses up its
    // single count.
    h.card.faults().read_error = {4, 0x08, 1};
    ASSERT_EQ(h.cmd(17, 3 * 512), 0x00);
    EXPECT_EQ(h.token(), 0xFE);
    // The command itself is accepted; the error shows up later, in place of the data token. A host
    // that checks the R1 alone would miss it.
    ASSERT_EQ(h.cmd(17, 4 * 512), 0x00);
    EXPECT_EQ(h.token(), 0x08);
    ASSERT_EQ(h.cmd(17, 4 * 512), 0x00);
    EXPECT_EQ(h.token(), 0xFE);
}

TEST(CardFaults, RejectedWriteStoresNothing)
{
    cardtest::Image img(64);
    for (uint8_t resp : {uint8_t(0x0D), uint8_t(0x0B)}) {
        Host h(img.path(), CardKind::Sd2);
        h.init();
        auto before = img.all();
        // Here the count comes first and the response second. The write after the rejected one
        // must go through, as the count is then spent.
        h.card.faults().reject_write = {1, resp};
        ASSERT_EQ(h.cmd(24, 2 * 512), 0x00);
        EXPECT_EQ(send_block(h, filled(9)), resp);
        EXPECT_EQ(img.all(), before);
        EXPECT_EQ(h.card.stats().sector_writes, 0u);
        EXPECT_EQ(h.card.stats().rejected_writes, 1u);
        ASSERT_EQ(h.cmd(24, 2 * 512), 0x00);
        EXPECT_EQ(send_block(h, filled(9)), 0x05);
        EXPECT_EQ(img.sector(2), filled(9));
    }
}

TEST(CardFaults, SlowOrNeverInitialising)
{
    cardtest::Image img(64);
    Host h(img.path(), CardKind::Sd2);
    h.card.faults().slow_init = SdFaults::kNever;
    h.power_up();
    h.cmd(0, 0);
    for (int i = 0; i < 20; ++i) {
        h.cmd(55, 0);
        EXPECT_EQ(h.cmd(41, 1u << 30), 0x01);
        h.clock.advance(sim::ms_to_ticks(500));
    }
    // The fault is read at each poll, not latched at CMD0. Ten seconds have passed since the first
    // poll, so the shorter time is already over and the next poll succeeds.
    h.card.faults().slow_init = sim::ms_to_ticks(10);
    h.cmd(55, 0);
    EXPECT_EQ(h.cmd(41, 1u << 30), 0x00);
}

TEST(CardFaults, Cmd8PatternMismatch)
{
    cardtest::Image img(64);
    Host h(img.path(), CardKind::Sd2);
    h.card.faults().cmd8_pattern = 0x55;
    h.power_up();
    h.cmd(0, 0);
    // The R1 is good even though the echo is wrong, so a host has to compare the pattern byte to
    // notice.
    EXPECT_EQ(h.cmd(8, 0x1AA), 0x01);
    EXPECT_EQ(h.bytes(4), (std::vector<uint8_t>{0x00, 0x00, 0x01, 0x55}));
}

TEST(CardFaults, PowerCutRightAfterTheNthWrite)
{
    cardtest::Image img(64);
    Host h(img.path(), CardKind::Sd2);
    h.init();
    int cuts = 0;
    h.card.faults().power_off_after_writes = 2;
    h.card.on_power_cut = [&] { ++cuts; };
    for (uint32_t s = 0; s < 3; ++s) {
        uint8_t r1 = h.cmd(24, s * 512);
        if (s < 2) {
            ASSERT_EQ(r1, 0x00);
            uint8_t resp = send_block(h, filled(uint8_t(0x10 + s)));
            // The second write is stored, but power is gone before the response, so send_block()
            // polls eight times and returns 0xFF.
            EXPECT_EQ(resp, s == 0 ? 0x05 : 0xFF);
            // This moves past the programming time of the first write; otherwise the next CMD24
            // would arrive while the card is busy and be ignored.
            h.clock.advance(sim::ms_to_ticks(2));
        } else {
            EXPECT_EQ(r1, 0xFF);
        }
    }
    EXPECT_EQ(cuts, 1);
    EXPECT_TRUE(h.card.powered_off());
    EXPECT_EQ(img.sector(0), filled(0x10));
    EXPECT_EQ(img.sector(1), filled(0x11));  // the cut write was stored
    EXPECT_EQ(img.sector(2), cardtest::pattern_sector(2));
    // Inserting the card does not restore power after a cut, unlike after a plain removal, so even
    // CMD0 stays unanswered.
    h.card.set_inserted(true);
    h.power_up();
    EXPECT_EQ(h.cmd(0, 0), 0xFF);
}

TEST(CardFaults, RemovalLosesStateAndReinsertionStartsOver)
{
    cardtest::Image img(64);
    Host h(img.path(), CardKind::Sd2);
    h.init();
    h.card.set_inserted(false);
    EXPECT_EQ(h.cmd(17, 0), 0xFF);
    EXPECT_EQ(h.cmd(0, 0), 0xFF);
    h.card.set_inserted(true);
    h.power_up();
    EXPECT_EQ(h.cmd(17, 0), 0xFF);  // bus mode again: only CMD0 is heard
    EXPECT_EQ(h.cmd(0, 0), 0x01);
    // 0x05 and not 0x00: CMD0 brought back SPI mode, but the card is idle again and refuses data
    // commands until it is initialised.
    EXPECT_EQ(h.cmd(17, 0), 0x05);
}

TEST(CardModel, LogsCommandsWithTime)
{
    cardtest::Image img(64);
    Host h(img.path(), CardKind::Sd2);
    h.init();
    const auto &log = h.card.stats().log;
    // The shortest bring-up is CMD0, CMD8, CMD55, CMD41 and CMD58. This must be an ASSERT, because
    // the fixed indexes below would otherwise run past the end of the log.
    ASSERT_GE(log.size(), 5u);
    EXPECT_EQ(log[0].cmd, 0);
    EXPECT_EQ(log[0].r1, 0x01);
    EXPECT_EQ(log[1].cmd, 8);
    EXPECT_EQ(log[1].arg, 0x1AAu);
    EXPECT_EQ(log[3].cmd, 41);
    EXPECT_TRUE(log[3].app);
    EXPECT_EQ(log[3].arg, 1u << 30);
    for (size_t i = 1; i < log.size(); ++i) EXPECT_GT(log[i].at, log[i - 1].at);
    EXPECT_EQ(log.back().cmd, 58);
    EXPECT_EQ(h.card.count(55), h.card.count(41));
}

// --- multi-block writes -----------------------------------------------------

namespace {

// After a CMD25 R1 (or a block's busy): waits for ready, then sends one
// block with the multi-block token; returns the data response.
uint8_t send_multi_block(Host &h, const std::vector<uint8_t> &data)
{
    // The 0xFF that ends this loop is also the gap before the token. The loop has no limit, so the
    // card must be one that leaves busy.
    while (h.x() != 0xFF) {
    }
    // 0xFC starts a block inside CMD25, in contrast to the 0xFE of a single write.
    h.x(0xFC);
    for (uint8_t b : data) h.x(b);
    h.x();
    h.x();
    uint8_t r = 0xFF;
    for (int i = 0; i < 8 && (r & 0x11) != 0x01; ++i) r = h.x();
    return r;
}

// Stop token, the byte before busy starts, then the busy bytes; returns how
// long the card held busy from the token.
Ticks send_stop(Host &h)
{
    while (h.x() != 0xFF) {
    }
    // Taken after the card is ready, so busy time left from the last block is not part of the
    // result.
    Ticks t0 = h.clock.now();
    h.x(0xFD);
    // The card does not show busy in the first byte after the stop token. Without this read the
    // loop below could end at once on a byte that is not busy.
    h.x();
    while (h.x() == 0x00) {
    }
    return h.clock.now() - t0;
}

// Byte count the card answered busy right after the last data response.
unsigned busy_bytes(Host &h)
{
    // The first byte that is not 0x00 is also consumed but not counted, so a card that is never
    // busy gives 0 and costs one byte.
    unsigned n = 0;
    while (h.x() == 0x00) ++n;
    return n;
}

}  // namespace

TEST(CardMulti, BlocksLandInOrderUntilTheStopTokenThenStatusIsClean)
{
    cardtest::Image img(64);
    for (CardKind k : {CardKind::Mmc, CardKind::Sd2, CardKind::Sdhc}) {
        Host h(img.path(), k);
        h.init();
        if (k != CardKind::Sdhc) {
            ASSERT_EQ(h.cmd(16, 512), 0x00);
        }
        uint32_t unit = k == CardKind::Sdhc ? 1 : 512;
        ASSERT_EQ(h.cmd(25, 10 * unit), 0x00);
        // The kind is part of the fill value, so data left in the same sector by the previous kind
        // cannot pass for this one's.
        for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(send_multi_block(h, filled(uint8_t(0x40 + i + uint8_t(k)))), 0x05);
        // A single-block token is no block inside a CMD25.
        while (h.x() != 0xFF) {
        }
        // The stop token sent next must still be recognised, which would fail if the card had
        // begun collecting 512 data bytes here.
        h.x(0xFE);
        send_stop(h);
        for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(img.sector(10u + i), filled(uint8_t(0x40 + i + uint8_t(k))));
        EXPECT_EQ(img.sector(13), cardtest::pattern_sector(13));
        EXPECT_EQ(h.cmd(13, 0), 0x00);
        // CMD13 answers with two bytes; cmd() returns the first, the R1, and this reads the
        // second.
        EXPECT_EQ(h.x(), 0x00);  // status byte: all well
        EXPECT_EQ(h.card.stats().multi_writes, 1u);
        EXPECT_EQ(h.card.stats().multi_blocks, 3u);
        EXPECT_EQ(h.card.stats().written, (std::vector<uint32_t>{10, 11, 12}));
        EXPECT_EQ(h.card.stats().bytes_while_busy, 0u);
    }
}

TEST(CardMulti, BusyOnlyWhileTheBufferIsFullAndAfterTheStopUntilAllIsProgrammed)
{
    cardtest::Image img(64);
    sim::SdTiming t;
    t.multi_block_time = sim::ms_to_ticks(1);
    t.stop_time = sim::ms_to_ticks(2);
    Host h(img.path(), CardKind::Sd2, t);
    h.init();
    ASSERT_EQ(h.cmd(25, 0), 0x00);
    // The first block goes into the empty buffer: no busy.
    ASSERT_EQ(send_multi_block(h, filled(1)), 0x05);
    EXPECT_EQ(busy_bytes(h), 0u);
    // Programming of the first block starts at this moment, so every later time in the test is
    // worked out from it.
    Ticks first = h.card.stats().written_at.back();
    // The second fills the buffer: busy until the first is programmed.
    ASSERT_EQ(send_multi_block(h, filled(2)), 0x05);
    Ticks at = h.clock.now();
    busy_bytes(h);
    EXPECT_GE(h.clock.now(), first + t.multi_block_time);
    EXPECT_LE(h.clock.now(), first + t.multi_block_time + 2 * kByteTicks);
    EXPECT_GT(h.clock.now(), at);
    // The stop: busy one byte after the token, until the second block is
    // programmed and the stop time more.
    Ticks second_done = first + 2 * t.multi_block_time;
    Ticks t0 = h.clock.now();
    Ticks held = send_stop(h);
    // Counted from the first store, the blocks are programmed at 1 ms and 2 ms, and the stop adds
    // 2 ms, so the card is free at 4 ms.
    EXPECT_GE(t0 + held, second_done + t.stop_time);
    EXPECT_LE(t0 + held, second_done + t.stop_time + 4 * kByteTicks);
    // This adds up the card's work, 1 + 1 + 2 = 4 ms, including the time of the first block,
    // during which the host could already send the second.
    EXPECT_EQ(h.card.stats().busy_ticks, 2 * t.multi_block_time + t.stop_time);
    EXPECT_GT(h.card.stats().busy_waited, t.stop_time);
}

TEST(CardMulti, ErrorsInsideAMultiBlockWriteShowInTheStatus)
{
    cardtest::Image img(16);
    Host h(img.path(), CardKind::Sd2);
    h.init();
    // Running past the last sector: write error, out of range in the status.
    ASSERT_EQ(h.cmd(25, 15 * 512), 0x00);
    EXPECT_EQ(send_multi_block(h, filled(9)), 0x05);
    EXPECT_EQ(send_multi_block(h, filled(9)) & 0x1F, 0x0D);
    send_stop(h);
    EXPECT_EQ(img.sector(15), filled(9));
    EXPECT_EQ(h.cmd(13, 0), 0x00);
    // 0x80 is the out-of-range bit of the status byte. The data response 0x0D says merely that the
    // write failed, so the cause has to be read here.
    EXPECT_EQ(h.x(), 0x80);
    EXPECT_EQ(h.cmd(13, 0), 0x00);
    EXPECT_EQ(h.x(), 0x00);  // read clears it
    // A rejected block: the rest of the transfer goes on, the status says error.
    h.card.faults().reject_write = {1, 0x0D};
    ASSERT_EQ(h.cmd(25, 2 * 512), 0x00);
    EXPECT_EQ(send_multi_block(h, filled(5)) & 0x1F, 0x0D);
    EXPECT_EQ(send_multi_block(h, filled(6)), 0x05);
    send_stop(h);
    EXPECT_EQ(img.sector(2), cardtest::pattern_sector(2));
    // The rejected block still takes up its place: the second block lands in sector 3 and does not
    // slide down to 2.
    EXPECT_EQ(img.sector(3), filled(6));
    EXPECT_EQ(h.cmd(13, 0), 0x00);
    EXPECT_EQ(h.x(), 0x04);
}

TEST(CardMulti, PreEraseCountIsAnApplicationCommand)
{
    cardtest::Image img(64);
    Host h(img.path(), CardKind::Sd2);
    h.init();
    EXPECT_EQ(h.cmd(23, 8), 0x04);  // without CMD55
    h.cmd(55, 0);
    EXPECT_EQ(h.cmd(23, 8), 0x00);
    Host m(img.path(), CardKind::Mmc);
    m.init();
    m.cmd(55, 0);
    // Only the illegal-command bit is tested, so other bits in the R1 do not matter.
    EXPECT_EQ(m.cmd(23, 8) & 0x04, 0x04);
}

TEST(CardMulti, PowerCutInsideAMultiBlockWriteKeepsTheBlocksBefore)
{
    cardtest::Image img(64);
    Host h(img.path(), CardKind::Sd2);
    h.init();
    h.card.faults().power_off_after_writes = 2;
    int cuts = 0;
    h.card.on_power_cut = [&] { ++cuts; };
    ASSERT_EQ(h.cmd(25, 20 * 512), 0x00);
    EXPECT_EQ(send_multi_block(h, filled(1)), 0x05);
    h.x(0xFC);  // second block: the card dies once it is stored
    // 512 data bytes and two CRC bytes. The next byte would normally bring the data response, but
    // the card is already silent.
    for (int i = 0; i < 514; ++i) h.x(2);
    EXPECT_EQ(h.x(), 0xFF);
    EXPECT_EQ(cuts, 1);
    EXPECT_EQ(img.sector(20), filled(1));
    EXPECT_EQ(img.sector(22), cardtest::pattern_sector(22));
}

TEST(CardWriteCosts, SpikeEveryNthWriteAndSingleBlockBusy)
{
    cardtest::Image img(64);
    sim::SdTiming t;
    t.program_time = sim::ms_to_ticks(1.5);
    t.spike_time = sim::ms_to_ticks(40);
    t.spike_every = 3;
    Host h(img.path(), CardKind::Sd2, t);
    h.init();
    std::vector<Ticks> held;
    for (uint32_t s = 0; s < 6; ++s) {
        ASSERT_EQ(h.cmd(24, s * 512), 0x00);
        ASSERT_EQ(send_block(h, filled(uint8_t(s))), 0x05);
        Ticks t0 = h.clock.now();
        busy_bytes(h);
        held.push_back(h.clock.now() - t0);
    }
    for (size_t i = 0; i < held.size(); ++i) {
        // Index i is write number i + 1, so the spikes fall on indexes 2 and 5, the third and
        // sixth writes.
        Ticks want = (i + 1) % 3 == 0 ? t.spike_time : t.program_time;
        // Polling sees busy in whole bytes, so the measured time may be off by one byte time
        // either way.
        EXPECT_GE(held[i] + kByteTicks, want) << i;
        EXPECT_LE(held[i], want + kByteTicks) << i;
    }
}
