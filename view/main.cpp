// quorbin-view: serves the frames of a dataset to a browser on this machine.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

#include "Catalog.h"
#include "Console.h"
#include "Options.h"
#include "Server.h"

extern char** environ;

namespace {

// The desktop's browser, if there is one; a failure only earns a warning.
void openBrowser(const std::string& url)
{
    const char* argv[] = {"xdg-open", url.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
        std::fprintf(stderr, "quorbin-view: warning: could not start a browser (xdg-open); open the URL by hand\n");
        return;
    }
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
}

}  // namespace

int main(int argc, char** argv)
{
    // Library messages and diagnostics go to standard error: standard output
    // holds the URL line alone, for scripts to read.
    QX::setConsoleMode(QX::ConsoleMode::Stderr);
    std::vector<std::string> args(argv + 1, argv + argc);
    view::Options options;
    bool help = false;
    std::string error;
    if (!view::parseOptions(args, options, help, error)) {
        std::fprintf(stderr, "quorbin-view: %s\n%s", error.c_str(), view::kUsage);
        return 2;
    }
    if (help) {
        std::fputs(view::kUsage, stderr);
        return 0;
    }

    // Interrupts are taken by one thread, which stops the server cleanly.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    try {
        view::Catalog catalog(options.paths, [](const std::string& line) {
            std::fprintf(stderr, "quorbin-view: %s\n", line.c_str());
        });
        catalog.scan();
        if (catalog.size() == 0 && !options.follow) {
            std::fprintf(stderr, "quorbin-view: no images found\n");
            return 1;
        }
        view::ServerSettings settings;
        settings.bind = options.bind;
        settings.port = options.port;
        settings.follow = options.follow;
        settings.cacheBytes = options.cacheBytes;
        view::ViewServer server(catalog, settings);
        if (!server.bind(error)) {
            std::fprintf(stderr, "quorbin-view: %s\n", error.c_str());
            return 1;
        }
        if (options.bindGiven && options.bind != "127.0.0.1" && options.bind != "::1" && options.bind != "localhost")
            std::fprintf(stderr,
                         "quorbin-view: warning: listening on %s: other machines may reach this viewer; "
                         "anyone with the token can read the images\n",
                         options.bind.c_str());
        std::printf("quorbin-view: %s\n", server.url().c_str());
        std::fflush(stdout);
        std::fprintf(stderr, "quorbin-view: serving %zu images; interrupt (Ctrl-C) to stop\n", catalog.size());
        if (options.open)
            openBrowser(server.url());

        std::mutex lock;
        std::condition_variable wake;
        bool stopping = false;
        std::thread follower;
        if (options.follow)
            follower = std::thread([&] {
                std::unique_lock<std::mutex> hold(lock);
                while (!wake.wait_for(hold, std::chrono::milliseconds(500), [&] { return stopping; })) {
                    hold.unlock();
                    const int added = catalog.poll();
                    if (added > 0)
                        std::fprintf(stderr, "quorbin-view: %d new images\n", added);
                    hold.lock();
                }
            });
        std::thread signals([&] {
            int sig = 0;
            sigwait(&stopSignals, &sig);
            server.stop();
        });
        server.run();
        {
            std::lock_guard<std::mutex> hold(lock);
            stopping = true;
        }
        wake.notify_all();
        if (follower.joinable())
            follower.join();
        // Joined, not left behind: a thread still running while the program
        // exits races with it. When the server stopped on its own the thread
        // is still waiting, and a stop signal of our own ends it (stop() is
        // then a no-op); after an interrupt it has ended and this one is lost.
        pthread_kill(signals.native_handle(), SIGTERM);
        signals.join();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quorbin-view: %s\n", e.what());
        return 1;
    }
    return 0;
}
