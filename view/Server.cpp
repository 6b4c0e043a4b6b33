#include "Server.h"

#include <sys/random.h>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "FamilyRules.h"
#include "PageFiles.h"
#include "Tarvex.h"
#include "Thumbnail.h"

namespace view {

using nlohmann::ordered_json;

struct ViewServer::Http {
    httplib::Server server;
};

namespace {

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

bool equalTokens(const std::string& a, const std::string& b)
{
    if (a.size() != b.size() || a.empty())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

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
        if (pair.compare(0, name.size() + 1, name + "=") == 0)
            return pair.substr(name.size() + 1);
        pos = end + 1;
    }
    return "";
}

// A whole decimal number of at most 9 digits, optionally signed.
bool integerParam(const httplib::Request& req, const char* name, bool allowNegative, int& value)
{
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
    const std::string path = target.substr(0, target.find('?'));
    return path.empty() || path[0] != '/' || path.find('%') != std::string::npos ||
           path.find("..") != std::string::npos || path.find("//") != std::string::npos ||
           path.find('\\') != std::string::npos;
}

std::string colourText(const scan::Rgb& c)
{
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
    return text;
}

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
    const std::string accepted = req.get_header_value("Accept-Encoding");
    return accepted.find("gzip") != std::string::npos;
}

// Frames are mostly small counts and shrink to a quarter; the fastest level
// costs little beside the read and pays off through a tunnel. False when
// zlib fails (the body then goes uncompressed).
bool gzipFast(const std::string& in, std::string& out)
{
    z_stream z{};
    if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    out.resize(deflateBound(&z, in.size()) + 32);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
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

const PageFile* pageFile(const std::string& name)
{
    for (const PageFile& f : pageFiles())
        if (name == f.name)
            return &f;
    return nullptr;
}

}  // namespace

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
    if (settings_.token.empty())
        settings_.token = randomToken();
    httplib::Server& s = http_->server;
    httplib::Headers defaults;
    for (const auto& h : kSecurityHeaders)
        defaults.emplace(h[0], h[1]);
    s.set_default_headers(defaults);
    s.set_payload_max_length(4096);
    s.set_keep_alive_max_count(1000);
    s.set_read_timeout(10);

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
        if (byQuery && req.path == "/")
            res.set_header("Set-Cookie", cookie + "=" + settings_.token + "; Path=/; HttpOnly; SameSite=Strict");
        return httplib::Server::HandlerResponse::Unhandled;
    });
    s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty())
            res.set_content(std::to_string(res.status) + "\n", "text/plain");
    });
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

    auto page = [](const char* name, const char* type) {
        return [name, type](const httplib::Request&, httplib::Response& res) {
            const PageFile* f = pageFile(name);
            if (!f) {
                res.status = 404;
                return;
            }
            res.set_content(f->data, f->size, type);
        };
    };
    s.Get("/", page("index.html", "text/html; charset=utf-8"));
    s.Get("/viewer.js", page("viewer.js", "application/javascript; charset=utf-8"));
    s.Get("/viewer.css", page("viewer.css", "text/css; charset=utf-8"));

    s.Get("/api/list", [this](const httplib::Request&, httplib::Response& res) {
        ordered_json j;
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
        RegionRequest r;
        if (!integerParam(req, "w", false, r.maxWidth) || !integerParam(req, "h", false, r.maxHeight)) {
            sendError(res, 400, "w and h (the largest output, in cells) are required");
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
        r.x0 = 0;
        r.y0 = 0;
        r.x1 = f->cells.width;
        r.y1 = f->cells.height;
        for (auto [name, field] : {std::pair<const char*, int*>{"x0", &r.x0}, {"y0", &r.y0}, {"x1", &r.x1},
                                   {"y1", &r.y1}}) {
            if (req.has_param(name) && !integerParam(req, name, true, *field)) {
                sendError(res, 400, std::string(name) + " must be a whole number");
                return;
            }
        }
        BinnedRegion region;
        std::string why;
        if (!binRegion(f->cells, r, region, why)) {
            sendError(res, 400, why);
            return;
        }
        ordered_json m;
        m["id"] = e.id;
        m["frame"] = frame;
        m["frame_width"] = f->cells.width;
        m["frame_height"] = f->cells.height;
        m["x0"] = region.x0;
        m["y0"] = region.y0;
        m["x1"] = region.x1;
        m["y1"] = region.y1;
        m["width"] = region.width;
        m["height"] = region.height;
        m["factor"] = region.factor;
        m["cell_type"] = f->cells.signedCounts ? "int32" : "uint32";
        m["negative_cells"] = f->cells.signedCounts ? "counts" : "no data";
        if (f->cells.saturation)
            m["saturation"] = f->cells.saturation;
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
        ordered_json p = ordered_json::object();
        for (const auto& [percent, value] : region.percentiles) {
            char key[16];
            std::snprintf(key, sizeof key, "%g", percent);
            p[key] = value;
        }
        m["percentiles"] = p;
        std::string body = encodeRegion(dump(m), region);
        std::string packed;
        res.set_header("Vary", "Accept-Encoding");
        if (acceptsGzip(req) && body.size() < (size_t(1) << 31) && gzipFast(body, packed)) {
            res.set_header("Content-Encoding", "gzip");
            body.swap(packed);
        }
        // Assigned, not copied: a full-resolution region is tens of megabytes.
        res.body = std::move(body);
        res.set_header("Content-Type", "application/octet-stream");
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
        const uint32_t c = f->cells.cells[static_cast<size_t>(y) * f->cells.width + x];
        ordered_json j;
        j["x"] = x;
        j["y"] = y;
        const bool noData = !f->cells.signedCounts && static_cast<int32_t>(c) < 0;
        const int64_t value = f->cells.signedCounts ? static_cast<int32_t>(c) : static_cast<int64_t>(c);
        if (noData)
            j["value"] = nullptr;
        else
            j["value"] = value;
        j["no_data"] = noData;
        j["saturated"] = !noData && f->cells.saturation != 0 && value >= f->cells.saturation;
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

ViewServer::~ViewServer() = default;

bool ViewServer::bind(std::string& why)
{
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
    if (!stopRequested_)
        http_->server.listen_after_bind();
    finished_ = true;
}

void ViewServer::stop()
{
    // A stop that comes before the loop runs (an interrupt right after the
    // URL was printed) would be lost: wait for the loop, then end it.
    stopRequested_ = true;
    while (!finished_) {
        if (http_->server.is_running()) {
            http_->server.stop();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace view
