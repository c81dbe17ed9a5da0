// A TCP relay on loopback that holds every byte for a fixed time in each
// direction, so that a client on this machine meets a real round trip.
// start() gives the port to connect to; the relay forwards to `target_port`.
// Each accepted connection gets two threads, one per direction.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kivoro::bench {

// Each connection runs through two copies of pump(), one per direction, and both stamp what they
// read with the same hold. A request and its reply are therefore each delayed once: a hold of 50
// ms adds about 100 ms to the round trip.
class DelayProxy {
public:
    DelayProxy(std::uint16_t target_port, std::chrono::milliseconds hold) : target_(target_port), hold_(hold) {}
    ~DelayProxy() {
        stop_ = true;
        // Shutting the listener down wakes an accept() that is blocking the acceptor, which the
        // flag alone cannot do. The descriptor is closed only after the join, so its number cannot
        // be reused while accept_loop() may still pass it to accept().
        if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        if (listener_ >= 0) ::close(listener_);
    }

    // The relay's port, or 0 when it could not listen.
    std::uint16_t start() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        // The port stays 0 from the zeroed struct, so the kernel picks a free one at bind() and
        // getsockname() writes it back into `a`.
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return 0;
        // The socket is already listening here, so a client may connect as soon as start()
        // returns, even before this thread first reaches accept().
        acceptor_ = std::thread([this] { accept_loop(); });
        return ntohs(a.sin_port);
    }

private:
    struct Held {
        std::chrono::steady_clock::time_point due;
        std::string bytes;
    };

    void accept_loop() {
        while (!stop_) {
            const int client = ::accept(listener_, nullptr, nullptr);
            // A failed accept() ends the loop, and this is also how the destructor's shutdown gets
            // the thread to finish.
            if (client < 0) return;
            const int server = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(target_);
            // When the target refuses, only this client is dropped and the relay goes on
            // accepting.
            if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(client);
                ::close(server);
                continue;
            }
            // Without TCP_NODELAY on both sockets, Nagle's algorithm could hold small writes back
            // and add a delay of its own to the chosen one.
            const int one = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // Counts the pumps still running. It lives on the heap because the detached threads
            // outlast this pass of the loop.
            auto open = std::make_shared<std::atomic<int>>(2);
            // Both pumps use both descriptors, so whichever ends last closes them. Closing earlier
            // could let the kernel hand the same number to a new socket while the other pump still
            // uses it.
            auto finish = [client, server, open] {
                if (--*open == 0) {
                    ::close(client);
                    ::close(server);
                }
            };
            std::thread([=, this] {
                pump(client, server);
                finish();
            }).detach();
            std::thread([=, this] {
                pump(server, client);
                finish();
            }).detach();
        }
    }

    // Bytes read from `from` go to `to` once they have been held.
    void pump(int from, int to) {
        using Clock = std::chrono::steady_clock;
        // Every chunk gets the same hold, so the queue is ordered by due time and only its front
        // needs checking.
        std::deque<Held> queue;
        std::vector<char> buffer(1 << 18);
        bool open = true;
        // End of input does not end the loop: chunks still held are delivered first, and only then
        // is the end passed on by the half-close below.
        while (open || !queue.empty()) {
            // With nothing held, poll() may wait without limit for input. Otherwise it wakes when
            // the front chunk falls due: with a 50 ms hold, a chunk read at 0 and another arriving
            // at 20 leave a timeout of 30.
            int timeout = -1;
            if (!queue.empty()) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(queue.front().due -
                                                                                        Clock::now());
                // An overdue chunk gives a negative remainder, which poll() would take as an
                // endless wait, hence the floor of 0.
                timeout = static_cast<int>(std::max<long long>(0, left.count()));
            }
            if (open) {
                pollfd p{from, POLLIN, 0};
                if (::poll(&p, 1, timeout) > 0) {
                    const ssize_t n = ::read(from, buffer.data(), buffer.size());
                    // End of stream and a read error are treated alike: reading stops and the
                    // queue drains.
                    if (n <= 0) open = false;
                    else
                        queue.push_back(
                            {Clock::now() + hold_, std::string(buffer.data(), static_cast<std::size_t>(n))});
                }
            } else if (timeout > 0) {
                // Once input has ended, poll() would report the socket ready at once, so the wait
                // is a plain sleep.
                std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
            }
            while (!queue.empty() && queue.front().due <= Clock::now()) {
                const std::string& b = queue.front().bytes;
                // write() may take only part of a chunk, so the rest is offered again from where
                // it stopped.
                for (std::size_t sent = 0; sent < b.size();) {
                    const ssize_t n = ::write(to, b.data() + sent, b.size() - sent);
                    if (n <= 0) return;
                    sent += static_cast<std::size_t>(n);
                }
                queue.pop_front();
            }
        }
        ::shutdown(to, SHUT_WR);
    }

    std::uint16_t target_;
    std::chrono::milliseconds hold_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
};

}  // namespace kivoro::bench
