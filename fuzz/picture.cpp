// Capture streams: the colour, black-and-white and sample writers fed with
// the input as the capture's payload (what follows the type byte). Input:
// the type (first byte modulo 3: colour, black-and-white, samples), then the
// payload. The stream ends where the input does; the writer's silence limit
// then runs out in virtual time. The file on the card must be the reference
// decoder's file, byte for byte, and the writer must have sent one pacing
// space per 2040 bytes taken.
#include <cstdio>
#include <cstring>

#include "capture.h"
#include "common.h"
#include "fifo.h"
#include "main.h"
#include "screen.h"
#include "uart.h"
#include "vinc.h"

using namespace fz;

// ------------------------------------------------ what the writers call

uint8_t mem_status = 1;
volatile uint32_t tick_count = 0;
uint8_t vinc_fail = 0;

static size_t spaces = 0;

void uputc(uint8_t c)
{
    check(c == 0x20, "writer sent the instrument something else than a space");
    spaces++;
}
void suputc(char) {}
void suputs(const char *) {}
void suputn(uint32_t, uint8_t) {}
void suputs3(const char *, const char *, const char *) {}
void suputsn(const char *, uint32_t, const char *) {}

uint32_t get_filenumber() { return 1; }
char *get_filename(char *fname, uint32_t number, const char *postfix)
{
    std::snprintf(fname, 13, "w%07u.%s", unsigned(number % 10000000u), postfix);
    return fname;
}

// The USB medium is never selected here.
static void noUsb() { check(false, "writer went to the USB medium"); }
void u2putc(uint8_t) { noUsb(); }
void u2puts(const uint8_t *) { noUsb(); }
uint8_t vinc_file_exists(const char *) { noUsb(); return 0; }
uint8_t vinc_create_file(const char *) { noUsb(); return 0; }
void vinc_byte_to_write(int32_t) { noUsb(); }
uint8_t vinc_take_reply(const char *) { noUsb(); return 0; }
uint8_t vinc_close_file(const char *) { noUsb(); return 0; }

// ------------------------------------------------ the instrument link

static uint8_t fifoBuffer[2300];
static const uint8_t *feed;
static size_t feedLeft;

// Whatever fits goes into the FIFO; a stream that has ended lets time run.
static void instrument()
{
    if (!feedLeft) {
        tick_count = tick_count + 100;
        return;
    }
    while (feedLeft && fifo_put(&fifo, *feed)) feed++, feedLeft--;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    uint8_t type = data[0] % 3;
    std::vector<uint8_t> payload(data + 1, data + size);

    disk.start(fixture("fat16.img"));
    Volume v;
    check(v.parse(), "fixture volume");
    WriteRule rule(v);
    resetLayer();
    check(fat_loadFatData(), "fixture volume mounts");

    fifo_init(&fifo, fifoBuffer, sizeof fifoBuffer);
    feed = payload.data();
    feedLeft = payload.size();
    idleHook = instrument;
    tick_count = 0;
    spaces = 0;
    mem_status = 1;
    if (type == 0) make_bmp();
    else if (type == 1) make_bw_bmp();
    else make_csv();
    idleHook = nullptr;
    check(ff_status == FF_OK, "the card took the file");

    // The entry the writer made, found on the card by its name.
    auto want = shortName(type == 2 ? "w0000001.csv" : "w0000001.bmp");
    const uint8_t *e = nullptr;
    Sector s{};
    for (uint32_t sec : v.rootSectors()) {
        s = disk.get(sec);
        for (int row = 0; row < 16 && !e; row++)
            if (std::memcmp(s.data() + row * 32, want.data(), 11) == 0) e = s.data() + row * 32;
        if (e) break;
    }
    check(e != nullptr, "no file W0000001");
    uint32_t len = uint32_t(e[28]) | e[29] << 8 | e[30] << 16 | uint32_t(e[31]) << 24;
    std::vector<uint8_t> ref;
    if (type == 2) {
        std::string csv = capture::decode_csv(payload);
        ref.assign(csv.begin(), csv.end());
    } else {
        ref = type == 1 ? capture::decode_bw_bmp(payload) : capture::decode_colour_bmp(payload);
        check(len == capture::kBmpFileSize, "picture is not 921,654 bytes long");
    }
    check(len == ref.size(), "file has another length than the reference decoder's");
    uint32_t first = uint32_t(e[26]) | e[27] << 8;
    check(v.read(first, len) == ref, "file differs from the reference decoder's");

    check(spaces == capture::pacing_points(type, payload).size(), "pacing spaces");
    size_t taken = payload.size() - feedLeft - fifo.count;
    check(taken == (payload.empty() ? 0 : 1 + capture::bytes_taken(type, payload)),
          "writer took other bytes than its capture's");
    rule.checkLog(0);
    return 0;
}
