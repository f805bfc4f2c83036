// The front panel's routes as a client sees them: what the page may ask,
// what it is refused and why, and that text from the medium reaches the
// page escaped. The server runs on a free loopback port; no board.
#include <httplib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "encode.h"
#include "image.h"
#include "panel_server.h"

namespace fs = std::filesystem;

namespace {

// Each test gets its own directory and a running server with a client bound to it. The members
// live from SetUp to TearDown, so a command, file list or busy capture slot left by one test can't
// reach the next.
class PanelRoutes : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Process id plus test name keeps test processes running side by side out of each other's
        // directories; the server and the pictures a test writes share this one.
        dir = fs::temp_directory_path() / ("panel-routes-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
        server = std::make_unique<PanelServer>(dir.string());
        std::string error;
        // Port 0 lets the system choose a free port, so the client can be made only after start
        // has succeeded and port() holds the real number. If this assertion fails, the test body
        // is skipped but TearDown still runs.
        ASSERT_TRUE(server->start("127.0.0.1", 0, error)) << error;
        client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
        client->set_read_timeout(10, 0);
    }
    void TearDown() override
    {
        // The server stops before its directory is removed, so no request is served from files
        // that are vanishing. The error_code overload keeps a failed removal from throwing.
        server->stop();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Adds the X-Panel header that state-changing requests need. A test of the refusal has to call
    // client->Post itself.
    httplib::Result post(const std::string &path, const std::string &body = "",
                         const std::string &type = "application/octet-stream")
    {
        return client->Post(path.c_str(), {{"X-Panel", "1"}}, body, type.c_str());
    }
    // Takes the next command off the server, waiting at most 200 ms. An empty result is how the
    // tests show that a refused request queued nothing, so earlier commands must have been taken
    // first.
    std::optional<PanelCommand> command()
    {
        return server->next_command(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    }
    // Goes through a file to get the PNG bytes, and that file stays at `where`. The checks are
    // EXPECT because ASSERT needs a function returning void.
    static std::string png_of(const toolcommon::Image &img, const fs::path &where)
    {
        std::vector<uint8_t> bytes;
        EXPECT_TRUE(toolcommon::save_png(where.string(), img, nullptr));
        EXPECT_TRUE(toolcommon::read_file(where.string(), bytes, nullptr));
        return std::string(bytes.begin(), bytes.end());
    }

    fs::path dir;
    std::unique_ptr<PanelServer> server;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(PanelRoutes, ServesItsPageAndNothingElse)
{
    auto page = client->Get("/");
    // A Result is false when no reply arrived at all; without this stop the lines below would
    // dereference nothing.
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("/panel.js"), std::string::npos);
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'self'"), std::string::npos);
    for (const char *path : {"/panel.css", "/panel.js", "/api/state"}) {
        auto r = client->Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 200) << path;
    }
    // Unknown paths, other files and traversal all end at 404 with a reason.
    for (const char *path : {"/nothing", "/files/1", "/files/../card.img", "/..%2f..%2fetc%2fpasswd", "/web/panel.js"}) {
        // "/files/1" has the form of a download path, but this test has listed no files, so it too
        // must end at 404.
        auto r = client->Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 404) << path;
        EXPECT_NE(r->body.find("\"error\""), std::string::npos) << path;
    }
}

TEST_F(PanelRoutes, ButtonsCardAndStickBecomeCommands)
{
    ASSERT_EQ(post("/api/press/2")->status, 202);
    auto c = command();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->kind, PanelCommand::Press);
    EXPECT_EQ(c->button, 2);
    ASSERT_EQ(post("/api/card/insert?size_mb=512")->status, 202);
    c = command();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->kind, PanelCommand::InsertCard);
    EXPECT_EQ(c->new_card_mb, 512u);
    ASSERT_EQ(post("/api/stick/pull")->status, 202);
    EXPECT_EQ(command()->kind, PanelCommand::PullStick);
    ASSERT_EQ(post("/api/capture/stop")->status, 202);
    EXPECT_EQ(command()->kind, PanelCommand::StopCapture);

    struct Case {
        const char *path;
        int status;
    } refused[] = {
        {"/api/press/0", 400},        {"/api/press/4", 400},          {"/api/press/22", 400},
        {"/api/card/insert?size_mb=32", 400}, {"/api/card/insert?size_mb=1e3", 400},
        {"/api/card/insert?size_mb=99999999", 400}, {"/api/card/eject", 404},
    };
    // "22" catches a route that reads only the first digit, "1e3" a number parser that stops at
    // the 1. Eject gives 404, not 400, because the path itself is unknown.
    for (const auto &k : refused) {
        auto r = post(k.path);
        ASSERT_TRUE(r) << k.path;
        EXPECT_EQ(r->status, k.status) << k.path;
        EXPECT_NE(r->body.find("\"error\""), std::string::npos) << k.path;
    }
    EXPECT_FALSE(command());
}

TEST_F(PanelRoutes, OnlyThePanelsOwnPageMayChangeTheBoard)
{
    // Another site's form or script cannot set the header without a preflight.
    auto r = client->Post("/api/press/1", "", "text/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    // A name that resolves here by a trick is not this panel.
    r = client->Get("/", {{"Host", "attacker.example:" + std::to_string(server->port())}});
    // The port in the Host header is the right one and a plain GET of "/" needs no X-Panel, so the
    // name alone must cause this refusal.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_FALSE(command());
}

TEST_F(PanelRoutes, BadUploadsAreRefusedWithAReason)
{
    toolcommon::Image small(320, 240, {1, 2, 3});
    std::string small_png = png_of(small, dir / "small.png");
    struct Case {
        std::string query, body, words;
        int status;
    } cases[] = {
        {"mode=colour", "", "empty", 400},
        {"mode=colour", "this is no picture", "PNG, JPEG or BMP", 400},
        {"mode=colour", small_png, "320 x 240", 400},
        {"mode=sepia", small_png, "colour, bw or samples", 400},
        {"mode=bw&threshold=300", small_png, "threshold", 400},
        {"mode=samples&columns=3", "1\n2\n", "2 or 4 columns", 400},
        {"mode=samples&columns=2", "1\n2\n3\n", "samples file", 400},
    };
    // The sepia and threshold=300 cases send a picture that is also too small, yet the answer must
    // name the bad parameter.
    for (const auto &k : cases) {
        auto r = post("/api/capture?" + k.query, k.body);
        ASSERT_TRUE(r) << k.query;
        EXPECT_EQ(r->status, k.status) << k.query;
        EXPECT_NE(r->body.find(k.words), std::string::npos) << k.query << ": " << r->body;
    }
    EXPECT_FALSE(command());
    // The server works in this same directory, so a temporary file kept from a refused upload
    // would show up beside small.png, which png_of wrote.
    for (const auto &e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().filename(), "small.png") << "left behind";
}

TEST_F(PanelRoutes, OversizedUploadsAreRefusedClearly)
{
    // The first size is one byte over the limit. The bodies are no pictures either, so 413 instead
    // of 400 shows that size is judged before content, and the client must still get a readable
    // reply.
    for (size_t size : {PanelServer::kUploadLimit + 1, size_t(12) << 20, size_t(20) << 20}) {
        auto r = post("/api/capture?mode=colour", std::string(size, 'x'));
        ASSERT_TRUE(r) << size;
        EXPECT_EQ(r->status, 413) << size;
        EXPECT_NE(r->body.find("up to 4 MB"), std::string::npos) << size << ": " << r->body;
    }
    EXPECT_FALSE(command());
}

TEST_F(PanelRoutes, APictureBecomesTheCaptureAdapterEncodeMakes)
{
    toolcommon::Image img(640, 480, {250, 10, 10});
    // The band makes rows and colour channels distinguishable: a flipped picture or swapped red
    // and blue would change the capture.
    img.fill_rect(0, 100, 640, 50, {10, 10, 250});
    std::string png = png_of(img, dir / "p.png");
    auto r = post("/api/capture?mode=colour", png, "image/png");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 202) << r->body;
    auto c = command();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->kind, PanelCommand::Capture);
    EXPECT_EQ(c->capture, encode::colour_capture(img, 0));
    // A 24-bit BMP: 640 x 480 x 3 = 921600 bytes of pixels plus 54 of headers; rows of 1920 bytes
    // need no padding.
    EXPECT_EQ(c->file_bytes, 921654u);
    // One capture at a time: the next waits until the instrument is done.
    r = post("/api/capture?mode=bw", png, "image/png");
    // The command was already taken above, yet the slot is still busy: only capture_done() frees
    // it.
    EXPECT_EQ(r->status, 409);
    server->capture_done();
    r = post("/api/capture?mode=bw&threshold=100", png, "image/png");
    EXPECT_EQ(r->status, 202);
    EXPECT_EQ(command()->capture, encode::bw_capture(img, 100, 0));
}

TEST_F(PanelRoutes, FileNamesWithMarkupReachThePageEscaped)
{
    fs::path copy = dir / "1.bin";
    toolcommon::write_output(copy.string(), {'h', 'i'}, nullptr);
    const std::string name = "<script>alert('x')</script>&\"q\".csv";
    server->set_files({{7, name, 2, copy.string(), ""}}, "stick");
    auto r = client->Get("/api/state");
    ASSERT_TRUE(r);
    // These look at the whole body, so no field of the state may carry the raw characters. The
    // double quote can't be tested this way, since JSON itself uses it.
    EXPECT_EQ(r->body.find('<'), std::string::npos) << r->body;
    EXPECT_EQ(r->body.find('>'), std::string::npos) << r->body;
    EXPECT_EQ(r->body.find('\''), std::string::npos) << r->body;
    EXPECT_NE(r->body.find("\\u003cscript\\u003ealert(\\u0027x\\u0027)\\u003c/script\\u003e\\u0026\\u0022q\\u0022.csv"),
              std::string::npos)
        << r->body;
    // Its download carries a harmless name in the header.
    auto d = client->Get("/files/7?download=1");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->status, 200);
    EXPECT_EQ(d->body, "hi");
    // Replacement is one underscore per character: the four in ')</ after the x become four
    // underscores, while letters and the dot stay.
    EXPECT_EQ(d->get_header_value("Content-Disposition"), "attachment; filename=\"_script_alert__x____script___q_.csv\"");
    EXPECT_EQ(client->Get("/files/8")->status, 404);
}

TEST_F(PanelRoutes, APortInUseIsRefusedWithItsNumber)
{
    PanelServer second(dir.string());
    std::string error;
    // The fixture's server still holds this port, so start must return false and explain itself
    // through `error`.
    EXPECT_FALSE(second.start("127.0.0.1", server->port(), error));
    EXPECT_NE(error.find("127.0.0.1:" + std::to_string(server->port())), std::string::npos) << error;
    EXPECT_NE(error.find("--panel PORT"), std::string::npos) << error;
}

TEST(JsonString, KeepsUtf8AndEscapesTheRest)
{
    EXPECT_EQ(json_string("w0000001.bmp"), "\"w0000001.bmp\"");
    EXPECT_EQ(json_string("gr\xc3\xbc\xc3\x9f"), "\"gr\xc3\xbc\xc3\x9f\"");
    EXPECT_EQ(json_string("\xff\x01\n\\"), "\"\\u00ff\\u0001\\n\\u005c\"");
    // As bytes (the console): every high byte stands for itself.
    EXPECT_EQ(json_string("\xc3\xbc", true), "\"\\u00c3\\u00bc\"");
}

}  // namespace
