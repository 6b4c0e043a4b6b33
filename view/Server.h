// The viewer's HTTP server: the embedded page and a small JSON API over the
// catalogue's images. Every request must carry the start's random token, in
// the query (?token=) or in the cookie the page receives with it; requests
// address images by id only, and no path taken from a request is opened.
#ifndef QUORBIN_VIEW_SERVER_H
#define QUORBIN_VIEW_SERVER_H

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "Catalog.h"
#include "FrameCache.h"

namespace view {

struct ServerSettings {
    std::string bind = "127.0.0.1";
    int port = 0;               // 0: a free port
    bool follow = false;        // the page offers to track the newest frame
    size_t cacheBytes = size_t(1) << 30;
    std::string token;          // empty: a random one
};

// 32 hexadecimal digits from the system's random source; throws
// std::runtime_error when there is none.
std::string randomToken();

class ViewServer {
public:
    ViewServer(const Catalog& catalog, ServerSettings settings);
    ~ViewServer();
    ViewServer(const ViewServer&) = delete;
    ViewServer& operator=(const ViewServer&) = delete;

    // Opens the listening socket; false with a reason when it cannot.
    bool bind(std::string& why);
    int port() const { return port_; }
    const std::string& token() const { return settings_.token; }
    // The address to give a browser, with the token.
    std::string url() const;
    // Serves until stop() (from another thread, before or after run starts).
    void run();
    void stop();
    FrameCache& cache() { return cache_; }

private:
    struct Http;
    const Catalog& catalog_;
    ServerSettings settings_;
    FrameCache cache_;
    std::unique_ptr<Http> http_;
    int port_ = -1;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> finished_{false};
};

}  // namespace view

#endif
