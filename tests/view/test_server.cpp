// The viewer's server over HTTP: the token, what is refused, the API's values
// on small written images, and the command's one line of output.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <regex>
#include <thread>

#include "Catalog.h"
#include "Console.h"
#include "Server.h"
#include "Tarvex.h"
#include "testutil.h"

namespace {

using nlohmann::json;

// The frame size in cells and the cell that holds the spot; the binning checks below locate the
// spot from these.
constexpr int kW = 40, kH = 30;
constexpr int kSpotX = 31, kSpotY = 7;

// A folder with two small ADSC frames (a spot of 4000 at a known cell in the
// first), a broken one and a file that is no image.
std::string writeDataset()
{
    // The result of mkdir is ignored, so a later call reuses the folder; the command tests call
    // this again.
    const std::string dir = qtest::scratchDir() + "/set";
    mkdir(dir.c_str(), 0755);
    qtest::AdscFixture fixture;
    fixture.width = kW;
    fixture.height = kH;
    fixture.pixels.assign(kW * kH, 10);
    // Only the first frame gets 4000. The second reuses the fixture with 20 in that cell, so each
    // answer can be told apart by that cell.
    fixture.pixels[kSpotY * kW + kSpotX] = 4000;
    qtest::writeFile("set/a_0001.img", qtest::adscBytes(fixture));
    fixture.pixels[kSpotY * kW + kSpotX] = 20;
    qtest::writeFile("set/a_0002.img", qtest::adscBytes(fixture));
    // This third file stays in the list as id 2, but its frame and pixel requests fail with 422.
    fixture.truncatePixelsTo = 100;
    qtest::writeFile("set/b_broken.img", qtest::adscBytes(fixture));
    qtest::writeFile("set/notes.txt", "not an image\n");
    return dir;
}

class ViewServerTest : public ::testing::Test {
protected:
    // This runs once for all ViewServerTest cases, which share the catalog, the server and the
    // server thread. The catalog is scanned before the server is built over it, and binding must
    // succeed before the thread runs the server.
    static void SetUpTestSuite()
    {
        QX::setConsoleMode(QX::ConsoleMode::Silent);
        // The callback ignores every message it is given.
        catalog_ = new view::Catalog({writeDataset()}, [](const std::string&) {});
        catalog_->scan();
        view::ServerSettings settings;
        settings.cacheBytes = 1 << 20;
        server_ = new view::ViewServer(*catalog_, settings);
        std::string why;
        ASSERT_TRUE(server_->bind(why)) << why;
        thread_ = new std::thread([] { server_->run(); });
    }
    // Stopping first ends run so that the join can return. The server is deleted before the
    // catalog it was built over.
    static void TearDownTestSuite()
    {
        server_->stop();
        thread_->join();
        delete thread_;
        delete server_;
        delete catalog_;
    }

    // Each call gets a new client with a 20-second read timeout.
    static std::unique_ptr<httplib::Client> client()
    {
        auto c = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
        c->set_read_timeout(20);
        return c;
    }
    static std::string withToken(const std::string& path)
    {
        // The token goes after '?', or after '&' when the path already has a query.
        return path + (path.find('?') == std::string::npos ? "?" : "&") + "token=" + server_->token();
    }
    // Parsing without exceptions turns a body that is not JSON into a discarded value. A missing
    // response returns null JSON after the failed expectation.
    static json getJson(const std::string& path, int expectedStatus = 200)
    {
        auto res = client()->Get(withToken(path));
        EXPECT_TRUE(res);
        if (!res)
            return json();
        EXPECT_EQ(res->status, expectedStatus) << path << ": " << res->body;
        return json::parse(res->body, nullptr, false);
    }

    // These raw pointers are set and freed by the suite hooks above and defined just below.
    static view::Catalog* catalog_;
    static view::ViewServer* server_;
    static std::thread* thread_;
};

view::Catalog* ViewServerTest::catalog_ = nullptr;
view::ViewServer* ViewServerTest::server_ = nullptr;
std::thread* ViewServerTest::thread_ = nullptr;

struct Region {
    json meta;
    std::vector<uint32_t> cells;
};

// Returns an empty Region when the body is short or lacks the tag. Otherwise the body must hold
// exactly width*height four-byte cells after the metadata.
Region parseRegion(const std::string& body)
{
    Region r;
    if (body.size() < 8 || body.compare(0, 4, "QXRG") != 0)
        return r;
    uint32_t n = 0;
    std::memcpy(&n, body.data() + 4, 4);
    r.meta = json::parse(body.substr(8, n));
    const size_t count = r.meta["width"].get<size_t>() * r.meta["height"].get<size_t>();
    EXPECT_EQ(body.size(), 8 + n + 4 * count);
    r.cells.resize(count);
    std::memcpy(r.cells.data(), body.data() + 8 + n, 4 * count);
    return r;
}

TEST_F(ViewServerTest, TokenIsRequiredAndTheFirstPageSetsAStrictCookie)
{
    auto c = client();
    // Requests with no token, an empty token, or a well-formed 32-digit token that is not the
    // server's are all refused, and no body may carry the image list.
    for (const char* path : {"/", "/api/list", "/viewer.js", "/api/header?id=0", "/api/list?token=",
                             "/api/list?token=0123456789abcdef0123456789abcdef"}) {
        auto res = c->Get(path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 403) << path;
        EXPECT_EQ(res->body.find("\"images\""), std::string::npos);
    }
    // A token of the right length but one digit off.
    std::string wrong = server_->token();
    // Changes only the last digit, so the length matches and only the value differs.
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    EXPECT_EQ(c->Get(("/api/list?token=" + wrong).c_str())->status, 403);

    auto page = c->Get(withToken("/").c_str());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("viewer.js"), std::string::npos);
    const std::string cookie = page->get_header_value("Set-Cookie");
    // The page sets the token as a cookie marked HttpOnly and SameSite=Strict, and later requests
    // carrying it pass without the token in the URL.
    EXPECT_NE(cookie.find("=" + server_->token()), std::string::npos);
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
    // Keeps the name=value pair and drops the attributes after the first ';'.
    const std::string pair = cookie.substr(0, cookie.find(';'));

    // The token cookie is found even among other cookies.
    httplib::Headers withCookie = {{"Cookie", "other=1; " + pair}};
    auto list = c->Get("/api/list", withCookie);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->status, 200);
    // The same cookie with its last character removed is refused.
    httplib::Headers badCookie = {{"Cookie", pair.substr(0, pair.size() - 1)}};
    EXPECT_EQ(c->Get("/api/list", badCookie)->status, 403);
}

TEST_F(ViewServerTest, OnlyListedImagesByIdAreServed)
{
    // Path tricks (dot segments, encoded slashes and backslashes, doubled slashes) get 404. So do
    // ids that are not a listed decimal index, since only ids 0 to 2 exist and each image has a
    // single frame.
    const char* refused[] = {
        "/../etc/passwd", "/api/../api/list", "/%2e%2e/etc/passwd", "/api%2flist", "/api/list%2f",
        "//etc/passwd", "/etc/passwd", "/viewer.js/..", "/api/header/../list", "/..%5c..%5cetc",
        "/api/header?id=../../etc/passwd", "/api/header?id=/etc/passwd", "/api/header?id=%2fetc%2fpasswd",
        "/api/header?id=4", "/api/header?id=-1", "/api/header?id=0x1", "/api/header?id=1e3",
        "/api/header?id=0&frame=1", "/api/header", "/api/frame?id=99&w=10&h=10",
        "/api/pixel?id=0&frame=-1&x=0&y=0",
    };
    auto c = client();
    for (const char* path : refused) {
        auto res = c->Get(withToken(path).c_str());
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 404) << path << ": " << res->body;
        // No body may contain the start of a passwd line.
        EXPECT_EQ(res->body.find("root:"), std::string::npos);
    }
    // Other methods and a body are not taken.
    auto post = c->Post(withToken("/api/list").c_str(), std::string(10000, 'x'), "text/plain");
    ASSERT_TRUE(post);
    EXPECT_GE(post->status, 400);
}

TEST_F(ViewServerTest, ListNamesTheImagesRelativeToTheirArgument)
{
    const json list = getJson("/api/list");
    // Three images in order: the two frames, then the broken file. Their paths start at the name
    // of the argument folder.
    ASSERT_EQ(list["images"].size(), 3u);  // the text file is not an image
    EXPECT_EQ(list["images"][0]["path"], "set/a_0001.img");
    EXPECT_EQ(list["images"][0]["format"], "ADSC");
    EXPECT_EQ(list["images"][0]["frames"], 1);
    EXPECT_FALSE(list["images"][0].contains("error"));
    EXPECT_EQ(list["images"][2]["path"], "set/b_broken.img");
    EXPECT_EQ(list["colours"]["no_data"], "#285aff");
    EXPECT_EQ(list["follow"], false);
}

TEST_F(ViewServerTest, HeaderHasTheRecordFieldsAndTheGeometry)
{
    const json h = getJson("/api/header?id=0&frame=0");
    EXPECT_EQ(h["format"], "ADSC");
    // These values come from the fixture's header.
    EXPECT_EQ(h["fields"]["wavelength_A"], 0.9795);
    EXPECT_EQ(h["fields"]["beam_center_x_mm"], 105.5);
    EXPECT_EQ(h["fields"]["width_px"], kW);
    EXPECT_EQ(h["negative_cells"], "no data");
    // ADSC: beam y from the far edge.
    EXPECT_NEAR(h["geometry"]["beam_x_px"].get<double>(), 105.5 / 0.1024, 1e-3);
    EXPECT_NEAR(h["geometry"]["beam_y_px"].get<double>(), kH - 102.25 / 0.1024, 1e-3);
}

TEST_F(ViewServerTest, FrameCellsAndPixelReadout)
{
    auto c = client();
    // 100 x 100 exceeds 40 x 30, so the frame comes back at factor 1 and must match the library's
    // own reading of the file.
    auto full = c->Get(withToken("/api/frame?id=0&w=100&h=100").c_str());
    ASSERT_TRUE(full);
    ASSERT_EQ(full->status, 200) << full->body;
    Region r = parseRegion(full->body);
    EXPECT_EQ(r.meta["factor"], 1);
    EXPECT_EQ(r.meta["cell_type"], "uint32");
    ASSERT_EQ(r.cells.size(), static_cast<size_t>(kW * kH));
    QX::Tarvex t(qtest::scratchDir().append("/set/a_0001.img").c_str());
    EXPECT_EQ(r.cells, qtest::cellsOf(t));

    // Binned by 4, the spot stays in its block.
    auto small = c->Get(withToken("/api/frame?id=0&w=10&h=10").c_str());
    Region s = parseRegion(small->body);
    ASSERT_EQ(s.meta["factor"], 4);
    ASSERT_EQ(s.meta["width"], 10);
    EXPECT_EQ(s.cells[(kSpotY / 4) * 10 + kSpotX / 4], 4000u);
    EXPECT_EQ(s.meta["max"], 4000);

    // A region: cells [30, 34) x [5, 9) at full resolution.
    auto part = c->Get(withToken("/api/frame?id=0&x0=30&y0=5&x1=34&y1=9&w=4&h=4").c_str());
    Region p = parseRegion(part->body);
    EXPECT_EQ(p.meta["x0"], 30);
    EXPECT_EQ(p.cells[(kSpotY - 5) * 4 + (kSpotX - 30)], 4000u);

    // Compressed when asked for, the same cells once inflated.
    httplib::Headers gzip = {{"Accept-Encoding", "gzip"}};
    // The client inflates the gzip answer, so its cells must match the plain ones.
    auto packed = c->Get(withToken("/api/frame?id=0&w=100&h=100").c_str(), gzip);
    ASSERT_TRUE(packed);
    EXPECT_EQ(parseRegion(packed->body).cells, r.cells);

    const json px = getJson("/api/pixel?id=0&x=31&y=7");
    EXPECT_EQ(px["value"], 4000);
    EXPECT_EQ(px["no_data"], false);
    // Pixel centres sit at +0.5. The 150.25 mm distance and 0.9795 Å wavelength are the fixture's
    // header values, and d follows from Bragg's law.
    const double bx = 105.5 / 0.1024, by = kH - 102.25 / 0.1024;
    const double radius = std::hypot((kSpotX + 0.5 - bx) * 0.1024, (kSpotY + 0.5 - by) * 0.1024);
    EXPECT_NEAR(px["d_A"].get<double>(), 0.9795 / (2 * std::sin(std::atan(radius / 150.25) / 2)), 1e-6);

    // The second frame has its own cells.
    EXPECT_EQ(getJson("/api/pixel?id=1&x=31&y=7")["value"], 20);
}

TEST_F(ViewServerTest, PageFilesAreCompressedWhenAcceptedAndInflateToThePlainOnes)
{
    auto c = client();
    for (const char* path : {"/", "/viewer.js", "/viewer.css"}) {
        auto plain = c->Get(withToken(path).c_str());
        auto packed = c->Get(withToken(path).c_str(), {{"Accept-Encoding", "gzip, deflate, br"}});
        ASSERT_TRUE(plain && packed);
        EXPECT_EQ(plain->get_header_value("Content-Encoding"), "") << path;
        // Even with several encodings offered, the server answers with gzip.
        EXPECT_EQ(packed->get_header_value("Content-Encoding"), "gzip") << path;
        EXPECT_GT(plain->body.size(), 500u) << path;
        // The client inflates the packed body, so both bodies must be equal.
        EXPECT_EQ(packed->body, plain->body) << path;  // inflated by the client
        EXPECT_NE(packed->get_header_value("Content-Security-Policy"), "") << path;
    }
}

TEST_F(ViewServerTest, StepsGetTheAnswersOfTheirOwnFrameAndRegion)
{
    // After a request the next image is read and its answer made ahead with
    // the same region and size; whether a step finds it ready or not, the
    // answer is that of the frame and region asked for.
    auto c = client();
    // Fetches a frame answer, with or without gzip, and checks that Content-Encoding matches the
    // request before decoding.
    auto cellsOf = [&](int id, const std::string& query, bool gzip) {
        httplib::Headers headers;
        if (gzip)
            headers.emplace("Accept-Encoding", "gzip");
        auto res = c->Get(withToken("/api/frame?id=" + std::to_string(id) + query).c_str(), headers);
        EXPECT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("Content-Encoding"), gzip ? "gzip" : "");
        return parseRegion(res->body);
    };
    // 16 x 10 cells into 8 x 5 gives factor 2. The spot (31,7) lands in block ((31-24)/2, (7-2)/2)
    // = (3,2), index 2*8+3 = 19.
    const std::string region = "&x0=24&y0=2&x1=40&y1=12&w=8&h=5";
    // Round 0 asks for image 0 plain and image 1 with gzip, and round 1 the reverse, so each image
    // is fetched in both encodings.
    for (int round = 0; round < 2; ++round) {
        const bool gzip = round == 1;
        const Region first = cellsOf(0, region, gzip);
        EXPECT_EQ(first.meta["id"], 0);
        EXPECT_EQ(first.cells[(kSpotY - 2) / 2 * 8 + (kSpotX - 24) / 2], 4000u);
        // Given the read-ahead time to finish (no harm if it has not).
        for (int i = 0; i < 100 && server_->cache().loads() < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const Region next = cellsOf(1, region, !gzip);
        EXPECT_EQ(next.meta["id"], 1);
        EXPECT_EQ(next.meta["x0"], 24);
        EXPECT_EQ(next.meta["factor"], 2);
        EXPECT_EQ(next.cells[(kSpotY - 2) / 2 * 8 + (kSpotX - 24) / 2], 20u);
        // Asking again in the first encoding must give identical cells and metadata.
        const Region same = cellsOf(1, region, gzip);
        EXPECT_EQ(same.cells, next.cells);
        EXPECT_EQ(same.meta, next.meta);
        // Another size on the same image is binned afresh.
        const Region whole = cellsOf(1, "&w=40&h=30", gzip);
        EXPECT_EQ(whole.meta["factor"], 1);
        EXPECT_EQ(whole.cells[kSpotY * kW + kSpotX], 20u);
    }
}

TEST_F(ViewServerTest, BadParametersAndBrokenFilesGetMessages)
{
    struct Case {
        const char* path;
        int status;
        const char* message;
    } cases[] = {
        {"/api/frame?id=0", 400, "w and h"},
        {"/api/frame?id=0&w=5000&h=10", 400, "between 1 and 4096"},
        {"/api/frame?id=0&w=0&h=10", 400, "between 1 and 4096"},
        {"/api/frame?id=0&w=10&h=10&x0=abc", 400, "x0"},
        {"/api/frame?id=0&w=10&h=10&x0=50&x1=60", 400, "empty"},
        {"/api/frame?id=0&w=10&h=10&x1=99999999999", 400, "x1"},
        {"/api/pixel?id=0&x=40&y=0", 400, "outside"},
        {"/api/pixel?id=0&x=1", 400, "x and y"},
        {"/api/frame?id=2&w=10&h=10", 422, "error reading raw image"},
        {"/api/pixel?id=2&x=0&y=0", 422, "error reading raw image"},
    };
    for (const Case& c : cases) {
        // getJson checks the status itself before the message is looked at.
        const json j = getJson(c.path, c.status);
        ASSERT_TRUE(j.contains("error")) << c.path;
        EXPECT_NE(j["error"].get<std::string>().find(c.message), std::string::npos) << c.path << ": " << j;
    }
}

// The command: one line on standard output, then it serves until stopped.
struct Running {
    // The pid stays -1 when the pipe cannot be made.
    pid_t pid = -1;
    std::string firstLine;
    std::string errPath;
};

Running startView(const std::vector<std::string>& args)
{
    // The counter gives each start its own error file and its own descriptor number, 100+counter.
    static int counter = 0;
    Running r;
    r.errPath = qtest::scratchDir() + "/view" + std::to_string(++counter) + ".err";
    int out[2];
    if (pipe(out) != 0)
        return r;
    r.pid = fork();
    if (r.pid == 0) {
        // In the child, standard output goes into the pipe and standard error into the per-start
        // file.
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        if (!freopen(r.errPath.c_str(), "w", stderr))
            _exit(127);
        std::vector<char*> argv{const_cast<char*>(QUORBIN_VIEW_EXE)};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // execv returns only on failure, and the child then exits with 127.
        execv(QUORBIN_VIEW_EXE, argv.data());
        _exit(127);
    }
    // The parent closes its write end so the read below ends at end of file if the child exits
    // without a newline.
    close(out[1]);
    char ch;
    // Reads byte by byte up to the first newline, so nothing after that line is consumed.
    while (read(out[0], &ch, 1) == 1 && ch != '\n')
        r.firstLine += ch;
    // Anything more on standard output would be a fault: read it after the stop.
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    // Moved to a known number so that stopView can find it without the Running record holding it.
    dup2(out[0], 100 + counter);
    close(out[0]);
    return r;
}

int stopView(Running& r, std::string& rest)
{
    // Sends SIGINT, then waits for the exit so all output is written before draining.
    kill(r.pid, SIGINT);
    int st = 0;
    waitpid(r.pid, &st, 0);
    char buf[256];
    ssize_t n;
    // Tries every descriptor from 101 to 119; unused numbers and empty pipes give no bytes.
    for (int fd = 101; fd < 120; ++fd)
        while ((n = read(fd, buf, sizeof buf)) > 0)
            rest.append(buf, static_cast<size_t>(n));
    // Returns the exit status, or -1 when the child ended by a signal.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(ViewCommand, PrintsOneUrlLineAndStopsOnInterrupt)
{
    const std::string dir = writeDataset();
    Running r = startView({dir});
    // The line must be a fixed prefix, the loopback address, the port, and a token of 32 hex
    // digits.
    const std::regex line("quorbin-view: http://127\\.0\\.0\\.1:([0-9]+)/\\?token=([0-9a-f]{32})");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.firstLine, m, line)) << r.firstLine;
    httplib::Client c("127.0.0.1", std::stoi(m[1]));
    auto res = c.Get(("/api/list?token=" + m[2].str()).c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // The broken file's message goes nowhere near standard output.
    EXPECT_EQ(c.Get(("/api/frame?id=2&w=4&h=4&token=" + m[2].str()).c_str())->status, 422);
    std::string rest;
    EXPECT_EQ(stopView(r, rest), 0);
    EXPECT_EQ(rest, "");
    // Binding to loopback gives no warning on standard error.
    EXPECT_EQ(qtest::slurp(r.errPath).find("warning"), std::string::npos);

    // Each start has its own token.
    Running again = startView({dir});
    std::smatch m2;
    ASSERT_TRUE(std::regex_match(again.firstLine, m2, line)) << again.firstLine;
    // Each run must print a different token.
    EXPECT_NE(m2[2].str(), m[2].str());
    stopView(again, rest);
}

TEST(ViewCommand, WarnsWhenListeningBeyondThisMachine)
{
    // Binding to every interface still prints a loopback URL, but writes a warning to standard
    // error.
    Running r = startView({"--bind", "0.0.0.0", writeDataset()});
    EXPECT_NE(r.firstLine.find("quorbin-view: http://127.0.0.1:"), std::string::npos) << r.firstLine;
    std::string rest;
    stopView(r, rest);
    EXPECT_NE(qtest::slurp(r.errPath).find("warning: listening on 0.0.0.0"), std::string::npos);
}

TEST(ViewCommand, BadCommandLines)
{
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"--port", "70000", "."}, {"--port"}, {"--frobnicate", "."}}) {
        Running r = startView(args);
        std::string rest;
        int st = 0;
        // These commands exit on their own, so the test waits without sending an interrupt.
        waitpid(r.pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2);
        EXPECT_EQ(r.firstLine, "");
        EXPECT_NE(qtest::slurp(r.errPath).find("usage: quorbin-view"), std::string::npos);
    }
}

}  // namespace
