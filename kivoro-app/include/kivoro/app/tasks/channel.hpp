// An unbounded multi-producer single-consumer channel: Senders are copied to
// every thread that posts; the one Receiver polls without waiting (UI thread)
// or blocks (relay threads). When the last Sender is gone the channel is
// closed once its values are taken. A send after the Receiver is gone is
// dropped quietly. Thread rule: Senders on any thread, the Receiver on one.
// Failure form: no value (Poll::Closed, an empty recv, a false send).
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kivoro::app {

namespace channel_detail {
template <class T>
struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> values;
    int senders = 0;
    bool receiver_alive = true;
};
}  // namespace channel_detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<channel_detail::State<T>> s) : state_(std::move(s)) { attach(); }
    Sender(const Sender& o) : state_(o.state_) { attach(); }
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(Sender o) noexcept {
        detach();
        state_ = std::move(o.state_);
        return *this;
    }
    ~Sender() { detach(); }

    // False when the receiver is gone (the value is dropped).
    bool send(T value) const {
        if (!state_) return false;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return false;
            state_->values.push_back(std::move(value));
        }
        state_->ready.notify_one();
        return true;
    }
    explicit operator bool() const { return static_cast<bool>(state_); }

private:
    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void detach() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            --state_->senders;
        }
        state_->ready.notify_all();
        state_.reset();
    }
    std::shared_ptr<channel_detail::State<T>> state_;
};

enum class Poll { Empty, Value, Closed };

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<channel_detail::State<T>> s) : state_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        release();
        state_ = std::move(o.state_);
        return *this;
    }
    ~Receiver() { release(); }

    // Non-blocking: a value, nothing yet, or closed (no value will come).
    Poll try_recv(std::optional<T>& out) {
        out.reset();
        if (!state_) return Poll::Closed;
        std::lock_guard lock(state_->mutex);
        if (!state_->values.empty()) {
            out.emplace(std::move(state_->values.front()));
            state_->values.pop_front();
            return Poll::Value;
        }
        return state_->senders == 0 ? Poll::Closed : Poll::Empty;
    }
    // Blocks until a value arrives or the channel closes (none).
    std::optional<T> recv() {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !state_->values.empty() || state_->senders == 0; });
        if (state_->values.empty()) return std::nullopt;
        T v = std::move(state_->values.front());
        state_->values.pop_front();
        return v;
    }

private:
    void release() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        state_->values.clear();
    }
    std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<channel_detail::State<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace kivoro::app
