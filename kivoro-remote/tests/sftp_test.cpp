// The SFTP client against a scripted server: request ids, pipelining, late
// replies, the handle limit and the end of the channel.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>

#include "kivoro/remote/sftp.hpp"

namespace kivoro::remote {
namespace {

// SFTP numbers travel high byte first, so the shift counts down from 24: 0x01020304 is appended as
// the bytes 01 02 03 04.
void put_u32(std::string& o, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) o += static_cast<char>(v >> s);
}
void put_u64(std::string& o, std::uint64_t v) {
    put_u32(o, static_cast<std::uint32_t>(v >> 32));
    put_u32(o, static_cast<std::uint32_t>(v));
}
// A string is its 32-bit length followed by its bytes, with no terminator; an empty one still
// takes four zero bytes.
void put_str(std::string& o, std::string_view s) {
    put_u32(o, static_cast<std::uint32_t>(s.size()));
    o += s;
}
// The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended into the bits
// above it. The caller must make sure that four bytes exist at `at`.
std::uint32_t get_u32(std::string_view s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}
// The length field counts the type byte and the body but not itself: a body of 4 bytes gives a
// length of 5 and a packet of 9 bytes.
std::string frame(std::uint8_t type, std::string body) {
    std::string p;
    put_u32(p, static_cast<std::uint32_t>(body.size() + 1));
    p += static_cast<char>(type);
    return p + body;
}
// After the id and the code, a status carries two strings, the message and a language tag; both
// are written even when the message is empty.
std::string status(std::uint32_t id, std::uint32_t code, std::string_view msg = "") {
    std::string b;
    put_u32(b, id);
    put_u32(b, code);
    put_str(b, msg);
    put_str(b, "en");
    return frame(sftp::fxp_status, b);
}
std::string handle_reply(std::uint32_t id, std::string_view h) {
    std::string b;
    put_u32(b, id);
    put_str(b, h);
    return frame(sftp::fxp_handle, b);
}

struct Request {
    std::uint8_t type;
    std::uint32_t id;
    std::string body;  // after the id
};

// Collects what the client sends; the test answers when it likes.
class ScriptedServer {
public:
    // A `max_handles` of 0 means that no limits request is expected, and `started()` then answers
    // none.
    explicit ScriptedServer(std::vector<std::pair<std::string, std::string>> extensions = {},
                            std::uint64_t max_handles = 0)
        : extensions_(std::move(extensions)), max_handles_(max_handles) {}

    // The lambda runs on whichever thread the client sends from and expects one whole packet per
    // call: type at byte 4, id at bytes 5 to 8, body from byte 9. The init packet has no id, so it
    // is answered apart from the rest. Its reply is queued instead of being handed to `on_data`
    // here, which would enter the client again from inside its own send. The lambda keeps a
    // pointer to this server, which must therefore outlive the client.
    std::function<bool(std::string)> sender() {
        return [this](std::string p) {
            std::lock_guard lock(mutex_);
            const auto type = static_cast<std::uint8_t>(p[4]);
            if (type == sftp::fxp_init) {
                std::string b;
                put_u32(b, 3);
                for (auto& [n, v] : extensions_) put_str(b, n), put_str(b, v);
                early_.push_back(frame(sftp::fxp_version, b));
            } else {
                requests_.push_back({type, get_u32(p, 5), p.substr(9)});
            }
            cv_.notify_all();
            return true;
        };
    }
    // Replies queued while the client was sending (the version) go out here.
    void flush_early(SftpClient& c) {
        // The queue is swapped out under the lock and delivered after it is released: if `on_data`
        // made the client send, the sender would lock `mutex_` again on the same thread and
        // deadlock.
        std::deque<std::string> e;
        {
            std::lock_guard lock(mutex_);
            e.swap(early_);
        }
        for (auto& p : e) c.on_data(p);
    }
    // Hands out requests in the order they were sent and waits without a time limit, so a test
    // that asks for more requests than the client sends will hang.
    Request next() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !requests_.empty(); });
        Request r = requests_.front();
        requests_.pop_front();
        return r;
    }
    std::uint64_t max_handles() const { return max_handles_; }

private:
    // Guards `requests_` and `early_`, which the client's sending threads and the test's answering
    // threads share. The other two data members are set in the constructor and not changed
    // afterwards, so `max_handles()` reads without it.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Request> requests_;
    std::deque<std::string> early_;
    std::vector<std::pair<std::string, std::string>> extensions_;
    std::uint64_t max_handles_;
};

// `start()` blocks the calling thread until the server has answered, so the replies have to come
// from other threads. One polls for the queued version reply, 100 turns of 2 ms, and is joined, so
// each call takes at least 200 ms. The server is taken by reference and must outlive the returned
// client.
std::unique_ptr<SftpClient> started(ScriptedServer& server, SftpOptions o = {}) {
    auto client = std::make_unique<SftpClient>(server.sender(), o);
    std::thread answer([&] {
        for (int i = 0; i < 100; ++i) {
            server.flush_early(*client);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::thread limits([&] {
        // Without a limit nobody sends a limits request, and `next()` would wait forever or take a
        // request meant for the test.
        if (!server.max_handles()) return;
        Request r = server.next();  // the limits request
        std::string b;
        put_u32(b, r.id);
        // Four 64-bit values follow the id; the last one is the number of handles the client may
        // hold open.
        put_u64(b, 262144), put_u64(b, 261120), put_u64(b, 261120), put_u64(b, server.max_handles());
        client->on_data(frame(sftp::fxp_extended_reply, b));
    });
    auto started = client->start(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    // Both threads use the client through a reference to the local pointer, so they must end
    // before it is returned.
    answer.join();
    limits.join();
    EXPECT_TRUE(started) << sftp_failure_text(started.error());
    return client;
}

// The version is compared as well as the name: fsync is announced as "2", so asking for "1" finds
// nothing, just like limits, which is not announced at all.
TEST(SftpClient, AnnouncedExtensionsNeedTheirVersion) {
    ScriptedServer server({{"posix-rename@openssh.com", "1"}, {"fsync@openssh.com", "2"}});
    auto c = started(server);
    EXPECT_TRUE(c->has_extension("posix-rename@openssh.com", "1"));
    EXPECT_FALSE(c->has_extension("fsync@openssh.com", "1"));
    EXPECT_FALSE(c->has_extension("limits@openssh.com", "1"));
}

// 8000 bytes at 1000 per request make eight reads. The single answer does not save the call: the
// other seven stay open past the 200 ms limit, and the whole read fails.
TEST(SftpClient, AServerSilentForTheLimitFailsEveryRequestAndClosesTheClient) {
    ScriptedServer server;
    SftpOptions o;
    o.request_limit = std::chrono::milliseconds(200);
    o.request_size = 1000;
    auto c = started(server, o);
    // Eight reads in flight; one answer comes, then nothing.
    std::thread t([&] {
        Request first = server.next();
        std::string b;
        put_u32(b, first.id);
        put_str(b, std::string(1000, 'a'));
        c->on_data(frame(sftp::fxp_data, b));
    });
    auto r = c->read_at("h", 0, 8000);
    t.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SftpFailure::Kind::Timeout);
    EXPECT_TRUE(c->closed());
    // A late answer is dropped; later requests fail at once.
    c->on_data(status(2, sftp::ok));
    // The call that ran into the limit got Timeout; calls made after the client closed get Io with
    // the reason it closed, so the two can be told apart.
    auto later = c->stat("/x");
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().kind, SftpFailure::Kind::Io);
    EXPECT_EQ(later.error().text, "the server stopped answering");
}

// Twelve bytes at 4 per request become reads at 0, 4 and 8. The short answer "ef" ends the result
// at 4 + 2 = 6 bytes, and "ijkl" is dropped although it arrived first, because joining it would
// hide the gap at 6 and 7.
TEST(SftpClient, PipelinedReadsAreJoinedInOrderAndStopAtAShortAnswer) {
    ScriptedServer server;
    SftpOptions o;
    o.request_size = 4;
    auto c = started(server, o);
    std::thread t([&] {
        std::vector<Request> reads;
        // All three requests are collected before the first answer, which works only if the client
        // sends them without waiting for replies.
        for (int i = 0; i < 3; ++i) reads.push_back(server.next());
        // Answers out of order; the second one is short.
        const std::string data[] = {"abcd", "ef", "ijkl"};
        for (int i : {2, 0, 1}) {
            std::string b;
            put_u32(b, reads[i].id);
            put_str(b, data[i]);
            c->on_data(frame(sftp::fxp_data, b));
        }
    });
    auto r = c->read_at("h", 0, 12);
    t.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value(), "abcdef");

    std::thread eof([&] {
        Request a = server.next();
        c->on_data(status(a.id, sftp::eof));
    });
    // An end-of-file status on the first read is a success with no data, not a failure.
    auto end = c->read_at("h", 6, 4);
    eof.join();
    ASSERT_TRUE(end);
    EXPECT_EQ(end.value(), "");
}

std::uint64_t get_u64(std::string_view s, std::size_t at) {
    return (std::uint64_t(get_u32(s, at)) << 32) | get_u32(s, at + 4);
}

// A stream's reads, answered out of order, one short (asked again from where
// it stopped), arriving in pieces split inside their headers; the data lands
// in the sink at its offsets and the end is where a read met it.
TEST(SftpStream, ReadsLandAtTheirOffsetsThroughShortAnswersAndSplitPackets) {
    ScriptedServer server;
    SftpOptions o;
    o.request_size = 4;
    auto c = started(server, o);
    const std::string file = "abcdefghij";  // 10 bytes
    std::string sink(16, '.');
    // The sink must run on the thread that calls `wait()`, not on the one that delivers packets;
    // that is also why `sink` and `elsewhere` need no lock.
    const auto caller = std::this_thread::get_id();
    bool elsewhere = false;
    SftpStream stream(*c, "h", 12, [&](std::uint64_t at, const char* d, std::size_t n) {
        sink.replace(static_cast<std::size_t>(at), n, d, n);
        elsewhere = elsewhere || std::this_thread::get_id() != caller;  // written by the waiting caller
        return true;
    });
    std::thread t([&] {
        auto answer = [&](const Request& r, std::size_t cut) {
            // A read's body is the handle (4 length bytes and "h"), the offset at byte 5 and the
            // wanted length at byte 13.
            const std::uint64_t at = get_u64(r.body, 4 + 1);  // after the handle "h"
            const std::uint32_t asked = get_u32(r.body, 4 + 1 + 8);
            std::string b;
            put_u32(b, r.id);
            if (at >= file.size()) {
                c->on_data(status(r.id, sftp::eof));
                return;
            }
            put_str(b, file.substr(static_cast<std::size_t>(at), std::min<std::size_t>(asked, cut)));
            const std::string p = frame(sftp::fxp_data, b);
            // The answer holding "ij" is 15 bytes long and goes out in five pieces; the first ends
            // inside the 4-byte length field, so the client has to keep partial headers between
            // calls.
            for (std::size_t i = 0; i < p.size(); i += 3) c->on_data(std::string_view(p).substr(i, 3));
        };
        Request r0 = server.next(), r1 = server.next(), r2 = server.next();
        answer(r2, 4);  // "ij", short: the file ends inside it
        answer(r0, 4);
        answer(r1, 2);                                         // "ef" of "efgh": asked again from "g"
        for (int i = 0; i < 2; ++i) answer(server.next(), 4);  // the two re-reads: "gh", and the end at 10
    });
    for (std::uint64_t at = 0; at < 12; at += 4) ASSERT_FALSE(stream.send_read(at, 4));
    std::optional<std::uint64_t> end;
    // A short answer is asked again by `send_rereads()`, so that call comes before each wait. Here
    // "ef" leaves 6 to 8 open and "ij" leaves 10 to 12; the end is known once the read at 10 meets
    // it. The turn count keeps a stream that never finishes from looping forever.
    for (int turn = 0; turn < 20 && !end; ++turn) {
        ASSERT_FALSE(stream.send_rereads());
        auto waited = stream.wait(true);
        ASSERT_FALSE(waited) << sftp_failure_text(*waited);
        end = stream.finished_at();
    }
    t.join();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, 10u);
    EXPECT_EQ(stream.done(), 10u);
    EXPECT_EQ(sink.substr(0, 10), file);
    EXPECT_FALSE(elsewhere);
}

// A local write that fails ends the stream with the system's reason; what
// was written before it counts, nothing after it is written.
TEST(SftpStream, AFailedLocalWriteEndsTheReadWithItsReason) {
    ScriptedServer server;
    SftpOptions o;
    o.request_size = 4;
    auto c = started(server, o);
    std::vector<std::uint64_t> writes;
    SftpStream stream(*c, "h", 64, [&](std::uint64_t at, const char*, std::size_t) {
        writes.push_back(at);
        if (at == 4) {
            // The sink reports its reason through errno, which the stream hands back as
            // `sink_error()`, so it has to be set before returning false.
            errno = ENOSPC;
            return false;
        }
        return true;
    });
    for (std::uint64_t at = 0; at < 12; at += 4) ASSERT_FALSE(stream.send_read(at, 4));
    std::thread t([&] {
        for (int i = 0; i < 3; ++i) {
            Request r = server.next();
            std::string b;
            put_u32(b, r.id);
            put_str(b, "data");
            c->on_data(frame(sftp::fxp_data, b));
        }
    });
    // Joining first means that all three answers have arrived before the wait begins. The data for
    // offset 8 is therefore at hand, and its absence from `writes` shows that the stream stopped
    // at the failure at 4.
    t.join();
    auto f = stream.wait(true);
    ASSERT_TRUE(f);
    EXPECT_EQ(sftp_failure_text(*f), "I/O: the local file could not be written");
    EXPECT_EQ(stream.sink_error(), ENOSPC);
    EXPECT_EQ(writes, (std::vector<std::uint64_t>{0, 4}));
    EXPECT_EQ(stream.done(), 4u);
    // A failed sink is not the end of the file, so no end is reported.
    EXPECT_FALSE(stream.finished_at());
}

TEST(SftpStream, AFailedWriteIsReportedAndLaterAcknowledgementsStillCount) {
    ScriptedServer server;
    auto c = started(server);
    SftpStream stream(*c, "h", 1 << 20);
    // A write is made in two steps: `prepare_write` gives room for the bytes at an offset, the
    // caller fills it, and `send_write` sends that many. The three writes cover 0 to 5, 5 to 10
    // and 10 to 15.
    for (std::uint64_t at = 0; at < 3; ++at) {
        char* room = stream.prepare_write(at * 5, 5);
        std::memcpy(room, "12345", 5);
        ASSERT_FALSE(stream.send_write(5));
    }
    std::thread t([&] {
        Request a = server.next(), b = server.next(), d = server.next();
        EXPECT_EQ(a.type, sftp::fxp_write);
        EXPECT_EQ(get_u64(a.body, 5), 0u);
        EXPECT_EQ(get_u64(d.body, 5), 10u);
        // The refusal of the middle write comes last, after the write behind it was acknowledged,
        // so `done()` has to count from the start without gaps and not add up the
        // acknowledgements.
        c->on_data(status(a.id, sftp::ok));
        c->on_data(status(d.id, sftp::ok));
        c->on_data(status(b.id, sftp::permission_denied, "no"));
    });
    auto f = stream.wait(true);
    t.join();
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->is_status(sftp::permission_denied));
    EXPECT_EQ(stream.done(), 5u);  // the gap at 5 keeps 10..15 from counting
}

// Each read asks for 4 bytes, but the first answer brings 7. Joined unchecked, the result would be
// 11 bytes for a read of 8, with "e" standing where the second read's data belongs.
TEST(SftpClient, ADataAnswerLongerThanItsReadIsRefused) {
    ScriptedServer server;
    SftpOptions o;
    o.request_size = 4;
    auto c = started(server, o);
    std::thread t([&] {
        Request a = server.next(), b = server.next();
        for (auto [id, data] : {std::pair{a.id, "abcdefg"}, std::pair{b.id, "hijk"}}) {
            std::string body;
            put_u32(body, id);
            put_str(body, data);
            c->on_data(frame(sftp::fxp_data, body));
        }
    });
    auto r = c->read_at("h", 0, 8);
    t.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(sftp_failure_text(r.error()), "Bad data from the server");
}

// Six bytes at 2 per request are three writes in flight. The second is refused before the first is
// acknowledged, and the successes that follow must not cover up the failure. The text joins the
// status name and the server's own message.
TEST(SftpClient, WritesInFlightReportTheFirstFailure) {
    ScriptedServer server;
    SftpOptions o;
    o.request_size = 2;
    auto c = started(server, o);
    std::thread t([&] {
        Request a = server.next(), b = server.next(), d = server.next();
        EXPECT_EQ(a.type, sftp::fxp_write);
        c->on_data(status(b.id, sftp::failure, "disk full"));
        c->on_data(status(a.id, sftp::ok));
        c->on_data(status(d.id, sftp::ok));
    });
    auto r = c->write_at("h", 0, "abcdef");
    t.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(sftp_failure_text(r.error()), "Failure: disk full");
}

TEST(SftpClient, HandleLimitStopsOpeningMore) {
    ScriptedServer server({{"limits@openssh.com", "1"}}, 1);
    auto c = started(server);
    std::thread t([&] {
        Request r = server.next();
        c->on_data(handle_reply(r.id, "H1"));
    });
    auto first = c->opendir("/a");
    t.join();
    ASSERT_TRUE(first);
    // No thread answers at this point: the refusal comes from the client's own count of open
    // handles, which the limit of 1 has already used up.
    auto second = c->opendir("/b");
    ASSERT_FALSE(second);
    EXPECT_EQ(sftp_error("list /b", second.error()).message, "Could not list /b: Limit exceeded: Handle limit reached");
    // The count drops at once, without a reply from the server to the close.
    c->close_without_waiting("H1");
    EXPECT_EQ(c->open_handles(), 0u);
}

TEST(SftpClient, EndOfTheChannelFailsEveryWaitingCaller) {
    ScriptedServer server;
    auto c = started(server);
    std::vector<std::thread> callers;
    // Atomic because the four caller threads may add to it at the same time.
    std::atomic<int> io_failures{0};
    for (int i = 0; i < 4; ++i)
        callers.emplace_back([&] {
            auto r = c->stat("/x");
            if (!r && r.error().kind == SftpFailure::Kind::Io) ++io_failures;
        });
    // Taking four requests proves that all four callers have sent theirs before the channel ends.
    // Otherwise a late caller could fail because the client was already closed, and the waking of
    // waiting callers would go untested.
    for (int i = 0; i < 4; ++i) server.next();
    c->on_closed("the server closed the file service");
    for (auto& t : callers) t.join();
    EXPECT_EQ(io_failures.load(), 4);
    EXPECT_TRUE(c->closed());
    // The reason given to `on_closed` is kept and returned to later requests too.
    auto after = c->stat("/y");
    ASSERT_FALSE(after);
    EXPECT_EQ(sftp_failure_text(after.error()), "I/O: the server closed the file service");
}

TEST(SftpClient, StartWithoutAnAnswerRunsIntoItsDeadline) {
    // The sender claims success but drops the packet, so nothing except the deadline passed to
    // `start()` can end the call.
    SftpClient c([](std::string) { return true; });
    auto f = c.start(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind, SftpFailure::Kind::Timeout);
}

}  // namespace
}  // namespace kivoro::remote
