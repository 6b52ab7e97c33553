// The read is an operation of Asio's own epoll reactor, so it queues,
// completes and is cancelled exactly like Asio's, with one difference in
// what it reports: a read that got fewer bytes than it asked for says the
// socket is "exhausted".  The reactor then queues the next read of that
// socket without trying it or re-arming the socket, until epoll reports
// the socket again.  Asio's own reads report that only at the end of the
// stream.
//
// The peer's end is the exception.  A FIN or a reset that came with the
// last bytes raises no edge after them: the next read would wait for one
// until the connection's deadline.  So a socket's registration asks for
// EPOLLRDHUP too (Asio asks for EPOLLHUP and EPOLLERR, which a half-close
// does not raise), and a short read after epoll reported any of the three
// is not "exhausted": the next read tries the socket at once and finds the
// end.  Epoll learns of EPOLLRDHUP when the reactor re-arms the socket,
// which a read that does not try first makes it do: the second read of a
// socket is one, so a client that asks once and leaves costs no more
// calls.  Until then no short read is "exhausted".
//
// This reaches into Asio's detail namespace (the reactor and the socket's
// registration with it), so the build compiles it only for a Boost its
// behaviour tests ran on (cmake/socket-read.cmake), and there only where
// cmake/socket-read-probe.cpp, which uses the same names, compiles against
// it; elsewhere it builds platform_socket_portable.cpp.  A
// detail name used here belongs in the probe too.  The static_assert below
// keeps a Boost whose reactor is not epoll's from building it silently.
#include "platform/platform_socket.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <type_traits>

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace platform {
namespace {

namespace detail = boost::asio::detail;
using tcp = boost::asio::ip::tcp;

static_assert(std::is_same<detail::reactor, detail::epoll_reactor>::value,
              "socket_reader is written against Asio's epoll reactor");

// A socket's registration with the reactor, which Asio keeps protected.
struct socket_internals : tcp::socket {
    static detail::reactor::per_descriptor_data& registration(tcp::socket& s) {
        auto member = &socket_internals::impl_;
        return (s.*member).get_implementation().reactor_data_;
    }
};

using descriptor_state = detail::reactor::descriptor_state;

// The events epoll last reported for a descriptor, which the reactor keeps
// in the operation that its descriptor state is (a protected member of a
// private base, reached by a cast that may name an inaccessible base).
static_assert(std::is_base_of<detail::operation, descriptor_state>::value, "a descriptor state is an operation");
struct operation_internals : detail::operation {
    static std::uint32_t reported_events(descriptor_state* state) {
        auto member = &operation_internals::task_result_;
        return ((const detail::operation*)state)->*member;
    }
};

// The events a descriptor is registered for, a private member: an
// explicit instantiation may name it, and the friend it defines hands it
// out.
template <class Tag, typename Tag::type Member>
struct private_member {
    friend typename Tag::type member_of(Tag) { return Member; }
};
struct registered_events_tag {
    using type = std::uint32_t descriptor_state::*;
    friend type member_of(registered_events_tag);
};
template struct private_member<registered_events_tag, &descriptor_state::registered_events_>;

constexpr std::uint32_t peer_end = EPOLLRDHUP | EPOLLHUP | EPOLLERR;

}  // namespace

struct socket_reader::op : detail::reactor_op {
    op() : reactor_op(boost::system::error_code(), &op::perform, &op::complete) {}

    detail::reactor* reactor = nullptr;
    descriptor_state* watched = nullptr;  // the registration that asks for EPOLLRDHUP
    bool armed = false;                   // and epoll knows it
    int fd = -1;
    void* data = nullptr;
    std::size_t size = 0;
    std::shared_ptr<void> keep;
    done_fn on_done = nullptr;
    void* owner = nullptr;

    static status perform(reactor_op* base) {
        auto* o = static_cast<op*>(base);
        for (;;) {
            const ssize_t n = ::recv(o->fd, o->data, o->size, MSG_DONTWAIT);
            if (n > 0) {
                o->bytes_transferred_ = static_cast<std::size_t>(n);
                if (o->bytes_transferred_ == o->size) return done;
                // Short: the kernel had no more, so new bytes raise an edge;
                // the peer's end, reported or not watched for yet, raises none.
                const bool end_possible =
                    !o->armed || (operation_internals::reported_events(o->watched) & peer_end) != 0;
                return end_possible ? done : done_and_exhausted;
            }
            if (n == 0) {
                o->ec_ = boost::asio::error::eof;
                return done_and_exhausted;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
            o->ec_.assign(errno, boost::asio::error::get_system_category());
            return done;
        }
    }

    // owner is null when the loop is destroyed with the read pending.
    static void complete(void* owner, detail::operation* base, const boost::system::error_code&, std::size_t) {
        auto* o = static_cast<op*>(base);
        // Held to the end: the owner, and with it this op, may go with it.
        const std::shared_ptr<void> keep = std::move(o->keep);
        if (owner) o->on_done(o->owner, o->ec_, o->bytes_transferred_);
    }
};

socket_reader::socket_reader() = default;
socket_reader::~socket_reader() = default;

void socket_reader::async_read(tcp::socket& socket, boost::asio::mutable_buffer into, std::shared_ptr<void> keep,
                               done_fn done, void* owner) {
    if (!op_) {
        op_ = std::make_unique<op>();
        op_->reactor = &boost::asio::use_service<detail::reactor>(
            boost::asio::query(socket.get_executor(), boost::asio::execution::context));
    }
    op& o = *op_;
    o.ec_ = boost::system::error_code();
    o.bytes_transferred_ = 0;
    o.fd = socket.native_handle();
    o.data = into.data();
    o.size = into.size();
    o.keep = std::move(keep);
    o.on_done = done;
    o.owner = owner;
    detail::reactor::per_descriptor_data& registration = socket_internals::registration(socket);
    bool try_first = true;
    if (registration && registration != o.watched) {
        // A socket's first read.  Only this loop's thread touches its
        // registration now.  A descriptor epoll does not take (no events)
        // has nothing to watch.
        std::uint32_t& events = registration->*member_of(registered_events_tag());
        o.armed = events == 0;
        if (!o.armed) events |= EPOLLRDHUP;
        o.watched = registration;
    } else if (registration && !o.armed) {
        // The second: the reactor re-arms the descriptor (epoll_ctl), and
        // epoll reports what is there already, the peer's end included.
        try_first = false;
        o.armed = true;
    }
    o.reactor->start_op(detail::reactor::read_op, o.fd, registration, &o, /*is_continuation=*/false, try_first);
}

}  // namespace platform
