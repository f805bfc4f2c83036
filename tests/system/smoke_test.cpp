// The adapter's main job, once through: a colour capture becomes the BMP
// that an independent decoder makes of the same stream, on a card that
// fsck finds clean.
#include <gtest/gtest.h>

#include "capture.h"
#include "harness.h"

using namespace systest;

TEST(Smoke, ColourCaptureLandsOnTheCard)
{
    Scratch dir;
    fs::path card = make_card(dir.path());
    Bytes payload = colour_stream({0x21, 0xFF, 0x00, 0x10, 0x75});
    write_file(dir / "c.cap", make_capture(0, payload));
    BoardRun r = run_board(dir.path(), {"--card", card.string(), "--capture", (dir / "c.cap").string()});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_NE(r.console.find("\nColor -> 0\n"), std::string::npos) << r.console;
    EXPECT_EQ(card_files(card), std::vector<std::string>{"W0000000.BMP"});
    EXPECT_EQ(card_read(card, "W0000000.BMP"), capture::decode_colour_bmp(payload));
    std::string fsck;
    EXPECT_EQ(card_fsck(card, &fsck), 0) << fsck;
}
