/*
 * Serves a catalog of images over HTTP: the embedded page files, a JSON list of images, a frame's
 * header, a binned region of a frame, single cell values and a beam-stop outline. Every request
 * first passes a pre-routing check that requires the token, given as a query parameter or as a
 * per-port cookie, and refuses unusual raw paths. Frame requests read through the frame cache,
 * then go through AnswerStore, which makes each region's answer once, shares it between concurrent
 * requests and keeps a few recent ones. Each frame request records its region shape so the cache's
 * read-ahead hook can prepare the next frame's answer with it. bind must succeed before run, and
 * stop may come before run has started the loop.
 */
#include "Server.h"

#include <sys/random.h>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "FamilyRules.h"
#include "PageFiles.h"
#include "Tarvex.h"
#include "Thumbnail.h"

namespace view {

using nlohmann::ordered_json;

namespace {

// Installed as the server's default headers, so they go on every response. The policy lets the
// page load only its own script, style and connections, and forbids framing it.
const char* const kSecurityHeaders[][2] = {
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
     "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    // The page's address holds the token until the script removes it.
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"},
};

// Invalid UTF-8 in a header text is replaced, never sent raw.
std::string dump(const ordered_json& j)
{
    // An indent of -1 gives compact output on one line. With the library's default handler,
    // invalid UTF-8 would throw instead.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void sendJson(httplib::Response& res, const ordered_json& j, int status = 200)
{
    res.status = status;
    res.set_content(dump(j), "application/json");
}

void sendError(httplib::Response& res, int status, const std::string& message)
{
    ordered_json j;
    j["error"] = message;
    sendJson(res, j, status);
}

// Every byte is compared even after a difference is found, so the time taken does not depend on
// where the strings differ. An empty string never matches, so a missing cookie or query token is
// always refused.
bool equalTokens(const std::string& a, const std::string& b)
{
    if (a.size() != b.size() || a.empty())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Splits the Cookie header at ';', drops each pair's leading spaces and returns the value of the
// first pair whose name matches. For example, "a=1; quorbin_view_80=abc" with the name
// quorbin_view_80 gives "abc". With no such cookie the result is empty, which equalTokens rejects.
std::string cookieValue(const httplib::Request& req, const std::string& name)
{
    const std::string header = req.get_header_value("Cookie");
    size_t pos = 0;
    while (pos < header.size()) {
        size_t end = header.find(';', pos);
        if (end == std::string::npos)
            end = header.size();
        std::string pair = header.substr(pos, end - pos);
        const size_t start = pair.find_first_not_of(' ');
        pair = start == std::string::npos ? "" : pair.substr(start);
        // The '=' is part of the comparison, so a longer name that starts with this one does not
        // match.
        if (pair.compare(0, name.size() + 1, name + "=") == 0)
            return pair.substr(name.size() + 1);
        pos = end + 1;
    }
    return "";
}

// A whole decimal number of at most 9 digits, optionally signed.
bool integerParam(const httplib::Request& req, const char* name, bool allowNegative, int& value)
{
    // A missing parameter, "", a lone "-", "+5" or "1.0" all return false and leave value
    // untouched. The nine-digit limit keeps atoi within int range.
    if (!req.has_param(name))
        return false;
    const std::string text = req.get_param_value(name);
    size_t digits = 0;
    if (allowNegative && !text.empty() && text[0] == '-')
        digits = 1;
    if (text.size() == digits || text.size() - digits > 9 ||
        text.find_first_not_of("0123456789", digits) != std::string::npos)
        return false;
    value = std::atoi(text.c_str());
    return true;
}

// The raw request path (before any decoding): only plain names are served, so
// anything that could climb or hide a separator is refused outright.
bool suspiciousPath(const std::string& target)
{
    // Only the part before '?' is checked, so query values may contain '%' or "..". For example,
    // "/api/frame?id=1" passes, while "/%2e/x" and "/a//b" are refused.
    const std::string path = target.substr(0, target.find('?'));
    return path.empty() || path[0] != '/' || path.find('%') != std::string::npos ||
           path.find("..") != std::string::npos || path.find("//") != std::string::npos ||
           path.find('\\') != std::string::npos;
}

// Lower-case #rrggbb: eight bytes hold the seven characters and the terminator.
std::string colourText(const scan::Rgb& c)
{
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
    return text;
}

// Keys come from each field's info. A key repeated in fields keeps its last value, and a
// non-finite real becomes null because JSON has no NaN or infinity.
ordered_json fieldsJson(const std::vector<QX::FieldValue>& fields)
{
    ordered_json j = ordered_json::object();
    for (const QX::FieldValue& v : fields) {
        switch (v.info->kind) {
        case QX::FieldKind::Text: j[v.info->key] = v.text; break;
        case QX::FieldKind::Real:
            if (std::isfinite(v.real))
                j[v.info->key] = v.real;
            else
                j[v.info->key] = nullptr;
            break;
        case QX::FieldKind::Integer: j[v.info->key] = v.integer; break;
        }
    }
    return j;
}

ordered_json geometryJson(const Geometry& g)
{
    ordered_json j;
    // Without valid geometry, the object holds only "none" with the reason, not zeros.
    if (!g.valid) {
        j["none"] = g.why;
        return j;
    }
    j["beam_x_px"] = g.beamX;
    j["beam_y_px"] = g.beamY;
    j["distance_mm"] = g.distanceMm;
    j["wavelength_A"] = g.wavelengthA;
    j["pixel_x_mm"] = g.pixelXMm;
    j["pixel_y_mm"] = g.pixelYMm;
    return j;
}

bool acceptsGzip(const httplib::Request& req)
{
    // Any mention of gzip in Accept-Encoding counts; quality values are not read.
    const std::string accepted = req.get_header_value("Accept-Encoding");
    return accepted.find("gzip") != std::string::npos;
}

// zlib at `level` (1, the fastest, for frames: mostly small counts that shrink
// to a quarter, which pays off through a tunnel); false when zlib fails (the
// body then goes uncompressed).
bool gzipAt(int level, const std::string& in, std::string& out)
{
    z_stream z{};
    // A windowBits of 15 + 16 makes zlib write a gzip header and trailer instead of a zlib one; 8
    // is zlib's default memory level.
    if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    // The output is sized from deflateBound with some slack, so a single deflate call with
    // Z_FINISH can complete. Any status other than Z_STREAM_END counts as failure.
    out.resize(deflateBound(&z, in.size()) + 32);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    // avail_in is a 32-bit count, which is why answerFrame compresses only bodies below 2^31
    // bytes.
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&z, Z_FINISH);
    const size_t written = out.size() - z.avail_out;
    deflateEnd(&z);
    if (status != Z_STREAM_END)
        return false;
    out.resize(written);
    return true;
}

// A body the HTTP library sends as it is: a body of its own it would compress
// again by the content type, and at brotli's slowest level.
void sendShared(httplib::Response& res, std::shared_ptr<const std::string> body, const char* type)
{
    // The provider lambda holds its own reference to body, so the string lives until the library
    // has written it, whatever happens to the caller's pointers. Each call writes the slice the
    // library asks for.
    const size_t size = body->size();
    res.set_content_provider(size, type, [body](size_t offset, size_t length, httplib::DataSink& sink) {
        return sink.write(body->data() + offset, length);
    });
}

// Where a frame request spends its time, sent as Server-Timing so that the
// page's resource timings (and the speed bench) can tell the parts apart.
class Stopwatch {
public:
    // Returns the milliseconds since construction or the previous lap, then restarts from now, so
    // successive laps time consecutive steps.
    double lap()
    {
        const auto now = std::chrono::steady_clock::now();
        const double ms = std::chrono::duration<double, std::milli>(now - last_).count();
        last_ = now;
        return ms;
    }

private:
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// The region a frame request asks for, apart from the image and frame: the
// corners given (the others default to the frame's edges), the output size,
// and whether the answer may be compressed.
struct RegionShape {
    // given[k] tells whether corner[k] came from the request; on() fills absent corners from the
    // frame's edges.
    int corner[4] = {0, 0, 0, 0};  // x0, y0, x1, y1
    bool given[4] = {false, false, false, false};
    int maxWidth = 0, maxHeight = 0;
    bool gzip = false;

    // For example, with only x1=100 given on a 2048 x 2048 frame, this gives [0,100) x [0,2048).
    // Clipping to the frame is left to binRegion.
    RegionRequest on(const Frame& f) const
    {
        RegionRequest r;
        r.x0 = given[0] ? corner[0] : 0;
        r.y0 = given[1] ? corner[1] : 0;
        r.x1 = given[2] ? corner[2] : f.cells.width;
        r.y1 = given[3] ? corner[3] : f.cells.height;
        r.maxWidth = maxWidth;
        r.maxHeight = maxHeight;
        return r;
    }
};

// Made once, then shared read-only between requests. A status of 400 carries binRegion's reason in
// error and leaves the body empty.
struct FrameAnswer {
    int status = 200;
    std::string error;  // when status is not 200
    std::string body;
    bool gzipped = false;
    double binMs = 0, encodeMs = 0, gzipMs = 0;
};

// Bins the region, describes it in a JSON object that encodeRegion puts in front of the cells, and
// compresses the result at level 1 when the shape allows. The time of each step is kept for the
// Server-Timing header.
FrameAnswer answerFrame(int id, int frame, const Frame& f, const RegionShape& shape)
{
    FrameAnswer a;
    Stopwatch clock;
    BinnedRegion region;
    if (!binRegion(f.cells, shape.on(f), region, a.error)) {
        a.status = 400;
        return a;
    }
    a.binMs = clock.lap();
    ordered_json m;
    m["id"] = id;
    m["frame"] = frame;
    m["frame_width"] = f.cells.width;
    m["frame_height"] = f.cells.height;
    m["x0"] = region.x0;
    m["y0"] = region.y0;
    m["x1"] = region.x1;
    m["y1"] = region.y1;
    m["width"] = region.width;
    m["height"] = region.height;
    m["factor"] = region.factor;
    m["cell_type"] = f.cells.signedCounts ? "int32" : "uint32";
    m["negative_cells"] = f.cells.signedCounts ? "counts" : "no data";
    // A saturation of 0 means the frame has no ceiling, so it is sent as null.
    if (f.cells.saturation)
        m["saturation"] = f.cells.saturation;
    else
        m["saturation"] = nullptr;
    m["no_data_cells"] = region.noDataCells;
    m["saturated_cells"] = region.saturatedCells;
    if (region.hasCounts) {
        m["min"] = region.minimum;
        m["max"] = region.maximum;
    } else {
        m["min"] = nullptr;
        m["max"] = nullptr;
    }
    // "%g" turns the percents binRegion computes into the keys "0.1", "1", "50", "99", "99.5" and
    // "99.9".
    ordered_json p = ordered_json::object();
    for (const auto& [percent, value] : region.percentiles) {
        char key[16];
        std::snprintf(key, sizeof key, "%g", percent);
        p[key] = value;
    }
    m["percentiles"] = p;
    a.body = encodeRegion(dump(m), region);
    a.encodeMs = clock.lap();
    std::string packed;
    // Compressed whenever the browser accepts it, on loopback too: a tunnel
    // (the way to reach the viewer from elsewhere) arrives from 127.0.0.1 as
    // well, and a step's answer is usually made ahead of time anyway.
    if (shape.gzip && a.body.size() < (size_t(1) << 31) && gzipAt(1, a.body, packed)) {
        a.body.swap(packed);
        a.gzipped = true;
    }
    a.gzipMs = clock.lap();
    return a;
}

// Answers to frame requests, made by the request or ahead of it by the
// read-ahead thread (the next frame with the region and size of the last
// request), so that stepping through a series finds its answer ready. A
// request for an answer being made waits for it instead of making another.
class AnswerStore {
public:
    // On a key already in the store, returns its shared future's result, waiting if another thread
    // is still making it. Otherwise it registers its own future first, so later callers for the
    // same key wait on it, then makes the answer outside the lock so other keys are not held up.
    std::shared_ptr<const FrameAnswer> get(int id, int frame, const Frame& f, const RegionShape& shape)
    {
        const Key key = keyOf(id, frame, f, shape);
        std::promise<std::shared_ptr<const FrameAnswer>> promise;
        std::shared_future<std::shared_ptr<const FrameAnswer>> future;
        {
            std::lock_guard<std::mutex> hold(lock_);
            // The wait happens with lock_ held. The maker fulfils its promise without taking
            // lock_, so the wait still ends; this order must be kept.
            for (const auto& [k, made] : slots_)
                if (k == key)
                    return made.get();
            future = promise.get_future().share();
            // Newest first; beyond kSlots the oldest slot is dropped. This never frees an answer
            // still being sent, because each request holds its own shared_ptr to it.
            slots_.emplace_front(key, future);
            if (slots_.size() > kSlots)
                slots_.pop_back();
        }
        std::shared_ptr<const FrameAnswer> answer;
        try {
            answer = std::make_shared<const FrameAnswer>(answerFrame(id, frame, f, shape));
        } catch (...) {
            // Out of memory, most likely: those waiting learn it too, and the
            // next request tries again.
            promise.set_exception(std::current_exception());
            // The slot is removed only after the exception is set, so waiters are released first
            // and a later request makes the answer anew.
            std::lock_guard<std::mutex> hold(lock_);
            slots_.remove_if([&](const auto& slot) { return slot.first == key; });
            throw;
        }
        promise.set_value(answer);
        return answer;
    }

private:
    // Few: the answer on screen, the one ahead, one more for a step back.
    static constexpr size_t kSlots = 3;
    using Key = std::array<int, 9>;
    // The key is built after on() fills in the defaults, so a request that names the frame's edges
    // and one that omits them share an entry. The gzip flag is part of the key because it changes
    // the body.
    static Key keyOf(int id, int frame, const Frame& f, const RegionShape& shape)
    {
        const RegionRequest r = shape.on(f);
        return {id, frame, r.x0, r.y0, r.x1, r.y1, r.maxWidth, r.maxHeight, shape.gzip ? 1 : 0};
    }
    std::mutex lock_;
    std::list<std::pair<Key, std::shared_future<std::shared_ptr<const FrameAnswer>>>> slots_;
};

const PageFile* pageFile(const std::string& name)
{
    for (const PageFile& f : pageFiles())
        if (name == f.name)
            return &f;
    return nullptr;
}

}  // namespace

// shapeLock guards haveShape and lastShape. Frame requests write them, and the read-ahead hook
// reads them.
struct ViewServer::Http {
    httplib::Server server;
    AnswerStore answers;
    std::mutex shapeLock;
    bool haveShape = false;
    RegionShape lastShape;
};

// Reads 16 bytes from getrandom, retrying on EINTR and after short reads, and writes them as 32
// lower-case hex digits. If getrandom fails otherwise, it throws and no token is made.
std::string randomToken()
{
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error(std::string("no random source for the token: ") + std::strerror(errno));
        }
        got += static_cast<size_t>(n);
    }
    std::string token;
    static const char digits[] = "0123456789abcdef";
    for (unsigned char b : bytes) {
        token += digits[b >> 4];
        token += digits[b & 15];
    }
    return token;
}

ViewServer::ViewServer(const Catalog& catalog, ServerSettings settings)
    : catalog_(catalog), settings_(std::move(settings)), cache_(catalog, settings_.cacheBytes),
      http_(std::make_unique<Http>())
{
    // An empty token from the settings is replaced, so the server never runs with one; equalTokens
    // would refuse every request anyway.
    if (settings_.token.empty())
        settings_.token = randomToken();
    // Runs after the cache reads a frame ahead. Once a frame request has set a shape, the hook
    // makes that frame's answer with the same shape in the store. It skips a missing frame or one
    // with an error, and drops failures.
    cache_.onReadAhead([this](int id, int frame, const std::shared_ptr<const Frame>& f) {
        RegionShape shape;
        {
            std::lock_guard<std::mutex> hold(http_->shapeLock);
            if (!http_->haveShape)
                return;
            shape = http_->lastShape;
        }
        if (!f || !f->error.empty())
            return;
        try {
            http_->answers.get(id, frame, *f, shape);
        } catch (const std::exception&) {
            // Only made ahead: the request itself will try, and report.
        }
    });
    // The page opens on the first frame: it is read while the browser starts.
    const std::vector<ImageEntry> images = catalog_.images();
    // The first image's frame 0 is read ahead only when the image exists, has no error and has
    // frames.
    if (!images.empty() && images.front().error.empty() && images.front().frames > 0)
        cache_.readAheadOf(images.front().id, 0);
    httplib::Server& s = http_->server;
    httplib::Headers defaults;
    for (const auto& h : kSecurityHeaders)
        defaults.emplace(h[0], h[1]);
    s.set_default_headers(defaults);
    // Request bodies are capped at 4096 bytes, since every route is a GET whose input is in the
    // query.
    s.set_payload_max_length(4096);
    s.set_keep_alive_max_count(1000);
    s.set_read_timeout(10);

    // The token check comes before the path check, so without the token every path, real or not,
    // answers 403. The cookie name includes the port, so viewers on different ports of one host
    // keep separate cookies.
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        const std::string cookie = "quorbin_view_" + std::to_string(port_);
        const bool byQuery = req.has_param("token") && equalTokens(req.get_param_value("token"), settings_.token);
        const bool byCookie = equalTokens(cookieValue(req, cookie), settings_.token);
        if (!byQuery && !byCookie) {
            res.status = 403;
            res.set_content("403: this viewer needs the token printed when it started\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (suspiciousPath(req.target)) {
            res.status = 404;
            res.set_content("404: not found\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        // A valid query token on the page itself sets the cookie, so the page's later requests
        // pass without the token in their address. HttpOnly keeps scripts from reading the cookie,
        // and SameSite=Strict keeps other sites' pages from sending it.
        if (byQuery && req.path == "/")
            res.set_header("Set-Cookie", cookie + "=" + settings_.token + "; Path=/; HttpOnly; SameSite=Strict");
        return httplib::Server::HandlerResponse::Unhandled;
    });
    s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        // A body is filled in only when no handler has already set one.
        if (res.body.empty())
            res.set_content(std::to_string(res.status) + "\n", "text/plain");
    });
    // An exception escaping a handler becomes a JSON 500 carrying its message. Anything not
    // derived from std::exception reports "internal error".
    s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "internal error";
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        sendError(res, 500, what);
    });

    // The page's files never change: compressed once, at the best level.
    auto page = [](const char* name, const char* type) {
        // Each file is looked up and compressed once, when the routes are set up. A failed
        // compression leaves only the plain body, and a name missing from the embedded files
        // answers 404 on every request.
        const PageFile* f = pageFile(name);
        auto plain = std::make_shared<std::string>(f ? std::string(f->data, f->size) : std::string());
        auto packed = std::make_shared<std::string>();
        if (!gzipAt(9, *plain, *packed))
            packed.reset();
        return [f, type, plain, packed](const httplib::Request& req, httplib::Response& res) {
            if (!f) {
                res.status = 404;
                return;
            }
            // Vary tells caches that the body depends on Accept-Encoding.
            res.set_header("Vary", "Accept-Encoding");
            if (packed && acceptsGzip(req)) {
                res.set_header("Content-Encoding", "gzip");
                sendShared(res, packed, type);
            } else {
                sendShared(res, plain, type);
            }
        };
    };
    s.Get("/", page("index.html", "text/html; charset=utf-8"));
    s.Get("/viewer.js", page("viewer.js", "text/javascript; charset=utf-8"));
    s.Get("/viewer.css", page("viewer.css", "text/css; charset=utf-8"));

    s.Get("/api/list", [this](const httplib::Request&, httplib::Response& res) {
        ordered_json j;
        // generation is read from the catalog on each call. Each image's id is the id the other
        // routes take, and error appears only when it is set.
        j["generation"] = catalog_.generation();
        j["follow"] = settings_.follow;
        j["colours"] = {{"no_data", colourText(scan::kNoDataColour)},
                        {"saturated", colourText(scan::kSaturatedColour)},
                        {"outline", colourText(scan::kOutlineColour)}};
        ordered_json list = ordered_json::array();
        for (const ImageEntry& e : catalog_.images()) {
            ordered_json item;
            item["id"] = e.id;
            item["path"] = e.label;
            item["frames"] = e.frames;
            item["format"] = e.format;
            if (!e.error.empty())
                item["error"] = e.error;
            list.push_back(item);
        }
        j["images"] = list;
        sendJson(res, j);
    });

    // The image and frame of a request, or a 404 for anything else.
    auto target = [this](const httplib::Request& req, httplib::Response& res, ImageEntry& e, int& frame) {
        // id is required and frame defaults to 0; both must be plain non-negative digits. The
        // image must exist and frame must be below its frame count, so an image with no frames
        // always gives 404. The 404 is sent here, so callers just return on false.
        int id = 0;
        frame = 0;
        if (!integerParam(req, "id", false, id) || !catalog_.find(id, e) ||
            (req.has_param("frame") && !integerParam(req, "frame", false, frame)) || frame >= e.frames) {
            sendError(res, 404, "no such image or frame");
            return false;
        }
        return true;
    };

    s.Get("/api/header", [this, target](const httplib::Request& req, httplib::Response& res) {
        ImageEntry e;
        int frame = 0;
        if (!target(req, res, e, frame))
            return;
        ordered_json j;
        j["id"] = e.id;
        j["frame"] = frame;
        j["frames"] = e.frames;
        j["path"] = e.label;
        if (!e.error.empty()) {
            j["error"] = e.error;
            sendJson(res, j, 422);
            return;
        }
        try {
            QX::Tarvex record;
            // Reads the header of the chosen frame from e.path directly, bypassing the frame
            // cache. A TarvexException gives 422 with the keys gathered so far.
            record.loadHeader(e.path.c_str(), frame);
            j["format"] = record.getFormat();
            j["width"] = record.getWidth();
            j["height"] = record.getHeight();
            j["negative_cells"] = negativeCellsAreCounts(record) ? "counts" : "no data";
            j["fields"] = fieldsJson(QX::recordFields(record));
            j["geometry"] = geometryJson(geometryOf(record));
            sendJson(res, j);
        } catch (QX::TarvexException& ex) {
            j["error"] = ex.getMessage();
            sendJson(res, j, 422);
        }
    });

    s.Get("/api/frame", [this, target](const httplib::Request& req, httplib::Response& res) {
        ImageEntry e;
        int frame = 0;
        if (!target(req, res, e, frame))
            return;
        RegionShape shape;
        // Only presence and digits are checked here. binRegion rejects sizes outside 1 to
        // kMaxRegionSide, which comes back as the answer's 400.
        if (!integerParam(req, "w", false, shape.maxWidth) || !integerParam(req, "h", false, shape.maxHeight)) {
            sendError(res, 400, "w and h (the largest output, in cells) are required");
            return;
        }
        const char* names[4] = {"x0", "y0", "x1", "y1"};
        for (int k = 0; k < 4; ++k) {
            if (!req.has_param(names[k]))
                continue;
            // Corners may be negative or beyond the frame; binRegion clips them.
            if (!integerParam(req, names[k], true, shape.corner[k])) {
                sendError(res, 400, std::string(names[k]) + " must be a whole number");
                return;
            }
            shape.given[k] = true;
        }
        shape.gzip = acceptsGzip(req);
        Stopwatch clock;
        // readMs covers the cache lookup, including any wait for the frame to be read.
        const std::shared_ptr<const Frame> f = cache_.get(e.id, frame, false);
        const double readMs = clock.lap();
        if (!f) {
            sendError(res, 404, "no such image or frame");
            return;
        }
        if (!f->error.empty()) {
            sendError(res, 422, f->error);
            return;
        }
        // A 400 from binRegion is stored like any other answer and replayed from its status.
        const std::shared_ptr<const FrameAnswer> answer = http_->answers.get(e.id, frame, *f, shape);
        // The step is over for this request: the next frame may be read and
        // prepared now, with the same region and size.
        {
            // The shape is recorded even when the answer is an error, before the status is
            // checked.
            std::lock_guard<std::mutex> hold(http_->shapeLock);
            http_->lastShape = shape;
            http_->haveShape = true;
        }
        cache_.travelled(e.id, frame);
        if (answer->status != 200) {
            sendError(res, answer->status, answer->error);
            return;
        }
        char timing[192];
        // bin, encode and gzip are the times recorded when the answer was made, which may have
        // been for an earlier request or by read-ahead. answer is this request's time since the
        // read, including any making of, or waiting for, the answer.
        std::snprintf(timing, sizeof timing, "read;dur=%.1f, bin;dur=%.1f, encode;dur=%.1f, gzip;dur=%.1f, answer;dur=%.1f",
                      readMs, answer->binMs, answer->encodeMs, answer->gzipMs, clock.lap());
        res.set_header("Server-Timing", timing);
        res.set_header("Vary", "Accept-Encoding");
        if (answer->gzipped)
            res.set_header("Content-Encoding", "gzip");
        // Sent from the store, not copied (a full-resolution region is tens of
        // megabytes).
        sendShared(res, std::shared_ptr<const std::string>(answer, &answer->body), "application/octet-stream");
    });

    s.Get("/api/pixel", [this, target](const httplib::Request& req, httplib::Response& res) {
        ImageEntry e;
        int frame = 0;
        if (!target(req, res, e, frame))
            return;
        int x = 0, y = 0;
        if (!integerParam(req, "x", true, x) || !integerParam(req, "y", true, y)) {
            sendError(res, 400, "x and y (a cell) are required");
            return;
        }
        const std::shared_ptr<const Frame> f = cache_.get(e.id, frame);
        if (!f) {
            sendError(res, 404, "no such image or frame");
            return;
        }
        if (!f->error.empty()) {
            sendError(res, 422, f->error);
            return;
        }
        if (x < 0 || y < 0 || x >= f->cells.width || y >= f->cells.height) {
            sendError(res, 400, "the cell is outside the frame");
            return;
        }
        // A row-major index; size_t keeps y * width from overflowing int.
        const uint32_t c = f->cells.cells[static_cast<size_t>(y) * f->cells.width + x];
        ordered_json j;
        j["x"] = x;
        j["y"] = y;
        // In an unsigned frame, cells that are negative as int32 are no data; a signed frame has
        // no such cells and reads them as signed values. For example, 0xFFFFFFFE is no data in an
        // unsigned frame and -2 in a signed one.
        const bool noData = !f->cells.signedCounts && static_cast<int32_t>(c) < 0;
        const int64_t value = f->cells.signedCounts ? static_cast<int32_t>(c) : static_cast<int64_t>(c);
        if (noData)
            j["value"] = nullptr;
        else
            j["value"] = value;
        j["no_data"] = noData;
        // A saturation of 0 means no ceiling, so such a frame never reports a saturated cell.
        j["saturated"] = !noData && f->cells.saturation != 0 && value >= f->cells.saturation;
        // The cell's centre lies half a cell in from its corner. A result that is not positive is
        // sent as null.
        const double d = resolutionAt(f->geometry, x + 0.5, y + 0.5);
        if (d > 0)
            j["d_A"] = d;
        else
            j["d_A"] = nullptr;
        sendJson(res, j);
    });

    s.Get("/api/mask", [this, target](const httplib::Request& req, httplib::Response& res) {
        ImageEntry e;
        int frame = 0;
        if (!target(req, res, e, frame))
            return;
        const std::shared_ptr<const Frame> f = cache_.get(e.id, frame);
        if (!f) {
            sendError(res, 404, "no such image or frame");
            return;
        }
        std::string options, error;
        // Either options or error is filled. An error gives 422, and options are parsed into
        // discs, each sent as a three-number array, and quads.
        f->beamStop(options, error);
        ordered_json j;
        if (!error.empty()) {
            j["error"] = error;
            sendJson(res, j, 422);
            return;
        }
        const scan::BeamStopOutline outline = scan::parseMaskOptions(options);
        ordered_json discs = ordered_json::array(), quads = ordered_json::array();
        for (const auto& d : outline.discs)
            discs.push_back({d[0], d[1], d[2]});
        for (const auto& q : outline.quads)
            quads.push_back(q);
        j["discs"] = discs;
        j["quads"] = quads;
        sendJson(res, j);
    });
}

// Stopping read-ahead first keeps the hook from reaching http_ and its answer store while members
// are destroyed.
ViewServer::~ViewServer()
{
    // The read-ahead's hook prepares answers in the HTTP state.
    cache_.stopReadAhead();
}

bool ViewServer::bind(std::string& why)
{
    // With port 0, the system chooses a port and bind_to_any_port returns it. A fixed port keeps
    // its number or becomes -1 on failure. port_ goes into the cookie name, so bind must come
    // before requests are served.
    httplib::Server& s = http_->server;
    if (settings_.port == 0) {
        port_ = s.bind_to_any_port(settings_.bind);
    } else {
        port_ = s.bind_to_port(settings_.bind, settings_.port) ? settings_.port : -1;
    }
    if (port_ <= 0) {
        why = "cannot listen on " + settings_.bind + (settings_.port ? ":" + std::to_string(settings_.port) : "");
        return false;
    }
    return true;
}

std::string ViewServer::url() const
{
    std::string host = settings_.bind;
    if (host == "0.0.0.0" || host == "::" || host == "")
        host = "127.0.0.1";
    else if (host.find(':') != std::string::npos)
        host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(port_) + "/?token=" + settings_.token;
}

void ViewServer::run()
{
    // The loop is skipped when stop came first. finished_ is set either way, which ends stop's
    // wait.
    if (!stopRequested_)
        http_->server.listen_after_bind();
    finished_ = true;
}

void ViewServer::stop()
{
    // A stop that comes before the loop runs (an interrupt right after the
    // URL was printed) would be lost: wait for the loop, then end it.
    stopRequested_ = true;
    // Polls every 5 ms until the loop is running, then stops it. It returns without stopping
    // anything when run has already finished or skipped the loop.
    while (!finished_) {
        if (http_->server.is_running()) {
            http_->server.stop();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace view
