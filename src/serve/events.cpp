#include "serve/events.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>

#include "record/status.hpp"
#include "record/status_views.hpp"
#include "serve/event_loops.hpp"
#include "serve/weight_body.hpp"

namespace events {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using clock_type = std::chrono::steady_clock;

std::atomic<std::size_t> places_held{0};
std::atomic<std::size_t> places_bound{max_streams};

class hub;

// The loops' hubs, each at its loop's place among the server's loops.  The
// reader wakes the first; the first, once running, wakes the others, and
// then writes to its own (a hub alone, or outside the server's loops, wakes
// itself).  Woken
// together by the reader, two loops were at times queued on one CPU, and
// one waited out all of the other's writes while another CPU idled.
// pending[i] is hub i's changes not yet taken by its wake-up; kept here,
// not in the hub, so any hub may read the first's.
constexpr std::size_t chain_length = 64;
std::atomic<hub*> chain[chain_length];
std::atomic<unsigned> pending[chain_length];

// The kernel's send buffer of a stream (the system may double it).  Events
// are under a hundred bytes; a subscriber that stops reading must not pin
// megabytes of kernel memory, and should stall, and so be coalesced, soon.
constexpr int stream_send_buffer = 8 * 1024;
// A subscriber has nothing to say after its request; one that keeps
// sending is not a browser.
constexpr std::size_t input_limit = 64 * 1024;

constexpr std::string_view retry_text = "retry: 1000\n\n";
constexpr std::string_view ping_text = ": ping\n\n";
constexpr unsigned stream_changes =
    status::weight_changed | status::port_changed | status::reader_changed | status::reading_changed;

struct subscriber {
    subscriber(http::kept_connection c, place p, std::shared_ptr<void> n)
        : connection(std::move(c)), held(std::move(p)), counted(std::move(n)) {}

    tcp::socket& socket() { return connection.socket(); }

    http::kept_connection connection;
    place held;
    std::shared_ptr<void> counted;
    std::string out;  // the events being written; out[sent..] is still to go
    std::size_t sent = 0;
    // What it was given, as the hub's sequence numbers: a subscriber behind
    // the hub gets the hub's latest, never a backlog.
    std::uint64_t weight_seq = 0, status_seq = 0, ping_seq = 0, reading_seq = 0;
    bool greeted = false;
    bool blocked = false;  // waiting for the socket to take data
    bool closed = false;
    clock_type::time_point progress;  // last time the socket took data, or data was offered to an idle one
    std::size_t received = 0;
    std::size_t index = 0;  // in the hub's list
    char scrap[512];        // TLS: what the client sends, read and discarded
};

using subscriber_ptr = std::shared_ptr<subscriber>;

// One loop's subscribers.  Everything but ring() runs on the loop's thread.
class hub final : public asio::execution_context::service, public status::bell {
public:
    static asio::execution_context::id id;

    explicit hub(asio::io_context& loop) : service(loop), loop_(loop), timer_(loop) {
        const std::size_t at = http::event_loops::index_of(loop);
        hub* none = nullptr;
        if (at < chain_length && chain[at].compare_exchange_strong(none, this)) place_ = at;
        if (place_ == chain_length)
            pending_ = &own_pending_;  // no room: always wakes itself
        else
            pending_ = &pending[place_];
    }

    void add(http::kept_connection connection, place p, std::shared_ptr<void> counted) {
        error_code ec;
        tcp::socket& socket = connection.socket();
        socket.non_blocking(true, ec);
        if (ec) return;
        socket.set_option(asio::socket_base::send_buffer_size(stream_send_buffer), ec);
        if (!listening_) {
            status::listen(this);
            listening_ = true;
        }
        auto s = std::make_shared<subscriber>(std::move(connection), std::move(p), std::move(counted));
        s->index = subs_.size();
        subs_.push_back(s);
        count_members();
        now_ = clock_type::now();
        refresh(status::read());
        if (!timer_armed_) {
            next_ping_ = now_ + ping_every;
            arm();
        }
        s->ping_seq = ping_seq_;
        offer(*s);
        if (!s->closed) read_input(s);
        bury();
    }

    void set_listener(wake_listener* l) {
        if (l && !listening_) {
            status::listen(this);
            listening_ = true;
        }
        listener_ = l;
        count_members();
    }

    void ring(unsigned changes) noexcept override {
        if (!(changes & stream_changes)) return;
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (members_.load(std::memory_order_relaxed) == 0) return;
        // One wake-up in flight per loop, however often the reader rings.
        if (pending_->fetch_or(changes) != 0) return;
        // The first hub's wake-up, not yet taken, will wake this one: it
        // looks at this pending after taking its own, so one of the two
        // sees the other's.
        if (place_ != 0 && place_ != chain_length && pending[0].load() != 0) return;
        kick();
    }

private:
    // Posts this loop's wake-up unless one is posted already.
    void kick() noexcept {
        if (posted_.exchange(true)) return;
        try {
            asio::post(loop_, [this] { wake(); });
        } catch (...) {
            posted_ = false;
            pending_->store(0);  // the next ring tries again
        }
    }

    void shutdown() override {
        if (listening_) status::unlisten(this);
        listening_ = false;
        if (place_ != chain_length) {
            pending_->store(0);
            chain[place_] = nullptr;
        }
        members_ = 0;
        listener_ = nullptr;
        error_code ignored;
        timer_.cancel();
        for (auto& s : subs_) {
            s->closed = true;
            s->socket().close(ignored);
        }
        subs_.clear();
        dropped_.clear();
    }

    void wake() {
        posted_ = false;
        pending_->exchange(0);
        if (place_ == 0) {
            // Hubs only go when all loops have stopped, so those here are
            // alive while this one runs.
            for (std::size_t i = 1; i < chain_length; ++i) {
                hub* h = chain[i].load();
                if (h && pending[i].load() != 0) h->kick();
            }
        }
        if (subs_.empty() && !listener_) return;
        const status::snapshot now = status::read();
        if (listener_) listener_->woken(now);
        if (subs_.empty()) return;
        now_ = clock_type::now();
        refresh(now);
        // Backwards, so a subscriber dropped meanwhile (its place taken by
        // the last) is never skipped.
        for (std::size_t i = subs_.size(); i-- > 0;) {
            if (i < subs_.size()) offer(*subs_[i]);
        }
        bury();
    }

    // Renders the events anew where the record moved on.
    void refresh(const status::snapshot& s) {
        if (!rendered_ || s.count.weights != weights_) {
            weights_ = s.count.weights;
            weight_text_.assign("event: weight\ndata: ");
            // The weight of that same count: a second read could find a
            // newer one, sent again under its own count.
            weight_text_.append(weight_body(s.weight.weight));
            weight_text_.append("\n\n");
            ++weight_seq_;
        }
        const bool open = s.port_open;
        const char* reader = status::reader_name(s.reader);
        // An open and a close between two wake-ups still show as a change.
        const bool status_moved = !rendered_ || open != port_open_ || reader != reader_ || s.count.opens != opens_;
        // The reading after every one published, and when its state moves
        // with the port or the reader.
        if (status_moved || s.readings != readings_) {
            readings_ = s.readings;
            reading_text_.assign("event: reading\ndata: ");
            reading_text_.append(status::reading_json(s));
            reading_text_.append("\n\n");
            ++reading_seq_;
        }
        if (status_moved) {
            port_open_ = open;
            reader_ = reader;
            opens_ = s.count.opens;
            status_text_.assign("event: status\ndata: {\"port_open\":");
            status_text_.append(open ? "true" : "false");
            status_text_.append(",\"reader\":\"");
            status_text_.append(reader);
            status_text_.append("\"}\n\n");
            ++status_seq_;
        }
        rendered_ = true;
    }

    void compose(subscriber& s) {
        if (!s.greeted) {
            s.out.append(retry_text);
            s.greeted = true;
        }
        // Each text once per version of it: what the subscriber had last
        // (had) against the current one (seq).
        const auto catch_up = [&s](std::uint64_t& had, std::uint64_t seq, std::string_view text) {
            if (had == seq) return;
            s.out.append(text);
            had = seq;
        };
        catch_up(s.weight_seq, weight_seq_, weight_text_);
        catch_up(s.status_seq, status_seq_, status_text_);
        catch_up(s.reading_seq, reading_seq_, reading_text_);
        catch_up(s.ping_seq, ping_seq_, ping_text);
    }

    // Writes what the subscriber has not had yet, as far as its socket
    // takes it now; waits for room otherwise.  Over TLS, one write at a time
    // goes out asynchronously, and "blocked" means one is under way.
    void offer(subscriber& s) {
        if (s.closed || s.blocked) return;
        if (s.connection.secure) {
            s.out.clear();
            s.sent = 0;
            compose(s);
            if (s.out.empty()) return;
            s.progress = now_;
            s.blocked = true;
            s.connection.secure->async_write(asio::buffer(s.out),
                                             [this, self = subs_[s.index]](const error_code& ec, std::size_t) {
                                                 resumed(*self, ec, [&] {
                                                     self->sent = self->out.size();
                                                     self->progress = now_;
                                                 });
                                             });
            return;
        }
        for (;;) {
            if (s.sent == s.out.size()) {
                s.out.clear();
                s.sent = 0;
                compose(s);
                if (s.out.empty()) return;
                s.progress = now_;
            }
            error_code ec;
            std::size_t n = s.socket().write_some(asio::buffer(s.out.data() + s.sent, s.out.size() - s.sent), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                wait_for_room(s);
                return;
            }
            if (ec) {
                drop(s, false);
                return;
            }
            if (n > 0) s.progress = now_;
            s.sent += n;
        }
    }

    void wait_for_room(subscriber& s) {
        s.blocked = true;
        s.socket().async_wait(tcp::socket::wait_write,
                              [this, self = subs_[s.index]](error_code ec) { resumed(*self, ec, [] {}); });
    }

    // An asynchronous write or wait of the subscriber's has ended: a failure
    // drops it; otherwise done() notes what went out and it is offered more.
    template <class Done>
    void resumed(subscriber& s, const error_code& ec, Done&& done) {
        s.blocked = false;
        if (s.closed) return;
        if (ec) {
            drop(s, false);
        } else {
            now_ = clock_type::now();
            done();
            offer(s);
        }
        bury();
    }

    // Reads and discards what the client sends, to see it close.
    void read_input(const subscriber_ptr& s) {
        if (s->connection.secure) {
            s->connection.secure->async_read_some(asio::buffer(s->scrap),
                                                  [this, s](const error_code& ec, std::size_t n) {
                                                      if (s->closed) return;
                                                      s->received += n;
                                                      if (ec || s->received > input_limit)
                                                          drop(*s, false);
                                                      else
                                                          read_input(s);
                                                      bury();
                                                  });
            return;
        }
        char scrap[512];
        for (;;) {
            error_code ec;
            std::size_t n = s->socket().read_some(asio::buffer(scrap), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) break;
            s->received += n;
            if (ec || s->received > input_limit) {
                drop(*s, false);
                return;
            }
        }
        s->socket().async_wait(tcp::socket::wait_read, [this, s](error_code ec) {
            if (s->closed) return;
            if (ec)
                drop(*s, false);
            else
                read_input(s);
            bury();
        });
    }

public:
    // The server stops: plain streams close (their end is the close);
    // TLS ones say goodbye first, once the read and write cancelled here
    // have given up (their handlers are queued ahead of the goodbye).
    void end_all(std::function<void()> done) {
        std::shared_ptr<void> gone(nullptr, [done = std::move(done)](void*) { done(); });
        for (std::size_t i = subs_.size(); i-- > 0;) {
            subscriber_ptr s = subs_[i];
            if (!s->connection.secure) {
                drop(*s, false);
                continue;
            }
            error_code ignored;
            s->socket().cancel(ignored);
            forget(*s);
            asio::post(loop_, [s, gone] {
                s->connection.secure->async_goodbye([s, gone] {
                    error_code ignored;
                    s->socket().close(ignored);
                });
            });
        }
        bury();
    }

private:
    void drop(subscriber& s, bool reset) {
        if (s.closed) return;
        error_code ignored;
        // A reset frees what the kernel still holds for a client that
        // stopped reading, instead of lingering on it.
        if (reset) s.socket().set_option(asio::socket_base::linger(true, 0), ignored);
        s.socket().close(ignored);
        forget(s);
    }

    // Out of the hub, its pending handlers to return at once.
    void forget(subscriber& s) {
        s.closed = true;
        s.held = place();
        s.counted.reset();
        const std::size_t i = s.index;
        // Kept until the handler on the stack has returned.
        dropped_.push_back(std::move(subs_[i]));
        if (i + 1 != subs_.size()) {
            subs_[i] = std::move(subs_.back());
            subs_[i]->index = i;
        }
        subs_.pop_back();
        count_members();
        if (subs_.empty() && timer_armed_) {
            timer_.cancel();
            timer_armed_ = false;
        }
    }

    void bury() { dropped_.clear(); }

    // Counted before the state is read, so a change the reader makes
    // meanwhile is either in what the loop reads next or rung to it.
    void count_members() {
        members_.store(subs_.size() + (listener_ ? 1 : 0), std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }

    // The one timer: the next ping, or earlier the moment a blocked
    // subscriber's time runs out.
    void arm() {
        auto next = next_ping_;
        for (const auto& s : subs_) {
            if (s->blocked) next = std::min(next, s->progress + stall_limit);
        }
        timer_armed_ = true;
        timer_.expires_at(next);
        timer_.async_wait([this](error_code ec) {
            if (!ec) tick();
        });
    }

    void tick() {
        timer_armed_ = false;
        if (subs_.empty()) return;
        now_ = clock_type::now();
        if (now_ >= next_ping_) {
            ++ping_seq_;
            next_ping_ = now_ + ping_every;
        }
        for (std::size_t i = subs_.size(); i-- > 0;) {
            if (i >= subs_.size()) continue;
            subscriber& s = *subs_[i];
            if (s.blocked && now_ - s.progress >= stall_limit)
                drop(s, true);
            else
                offer(s);
        }
        bury();
        if (!subs_.empty()) arm();
    }

    asio::io_context& loop_;
    asio::steady_timer timer_;
    bool timer_armed_ = false;
    bool listening_ = false;
    std::size_t place_ = chain_length;  // in chain
    std::atomic<unsigned>* pending_;
    std::atomic<unsigned> own_pending_{0};
    std::atomic<bool> posted_{false};
    std::atomic<std::size_t> members_{0};
    std::vector<subscriber_ptr> subs_;
    wake_listener* listener_ = nullptr;
    std::vector<subscriber_ptr> dropped_;
    clock_type::time_point now_, next_ping_;

    bool rendered_ = false;
    std::uint64_t weights_ = 0, opens_ = 0, readings_ = 0;
    bool port_open_ = false;
    const char* reader_ = "";
    std::string weight_text_, status_text_, reading_text_;
    std::uint64_t weight_seq_ = 0, status_seq_ = 0, ping_seq_ = 0, reading_seq_ = 0;
};

asio::execution_context::id hub::id;

}  // namespace

place& place::operator=(place&& o) noexcept {
    if (this != &o) {
        if (held_) release();
        held_ = o.held_;
        o.held_ = false;
    }
    return *this;
}

place::~place() {
    if (held_) release();
}

void place::release() noexcept {
    places_held.fetch_sub(1);
    status::event_stream_closed();
}

void fit_to_sessions(std::size_t max_sessions) noexcept { places_bound = std::min(max_sessions / 2, max_streams); }

place place::take() noexcept {
    place p;
    const std::size_t bound = places_bound.load();
    std::size_t n = places_held.load();
    while (n < bound) {
        if (places_held.compare_exchange_weak(n, n + 1)) {
            p.held_ = true;
            status::event_stream_opened();
            break;
        }
    }
    return p;
}

http::response route() {
    auto p = std::make_shared<place>(place::take());
    if (!*p) return {503, "text/plain", "Too many event streams\n", {{"Retry-After", "5"}}, {}};
    http::response r{200, "text/event-stream", {}, {{"Cache-Control", "no-store"}}, {}};
    r.keep = [p](http::kept_connection connection, std::shared_ptr<void> counted) {
        subscribe(std::move(connection), std::move(*p), std::move(counted));
    };
    return r;
}

void end_streams(asio::io_context& loop, std::function<void()> done) {
    if (asio::has_service<hub>(loop))
        asio::use_service<hub>(loop).end_all(std::move(done));
    else
        done();
}

void subscribe(http::kept_connection connection, place p, std::shared_ptr<void> counted) {
    if (!p) return;  // the socket closes here
    // Every loop is an io_context.  Asked of the executor itself, not of a
    // copy's target(): a copied executor's target may point into the
    // original, gone by then.
    auto& loop =
        static_cast<asio::io_context&>(asio::query(connection.socket().get_executor(), asio::execution::context));
    try {
        asio::use_service<hub>(loop).add(std::move(connection), std::move(p), std::move(counted));
    } catch (const std::exception&) {
        // No room for this loop's hub or its subscriber: the connection
        // closes, the client retries.
    }
}

void wake_on_changes(asio::io_context& loop, wake_listener* listener) {
    asio::use_service<hub>(loop).set_listener(listener);
}

std::size_t open_streams() noexcept { return places_held.load(); }

}  // namespace events
