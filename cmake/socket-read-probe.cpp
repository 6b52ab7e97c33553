// Compiled (never run) by cmake/socket-read.cmake against the Boost in use:
// every name of Asio's detail namespace that src/platform/platform_socket_linux.cpp
// uses, used the same way.  If this compiles, that file is built; if not,
// the portable read is.  A name added there belongs here too.  The headers
// come in that file's order: the reactor's needs the socket's before it.
#include <sys/epoll.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace detail = boost::asio::detail;
using tcp = boost::asio::ip::tcp;

static_assert(std::is_same<detail::reactor, detail::epoll_reactor>::value, "the reactor is epoll's");

struct socket_internals : tcp::socket {
    static detail::reactor::per_descriptor_data& registration(tcp::socket& s) {
        auto member = &socket_internals::impl_;
        return (s.*member).get_implementation().reactor_data_;
    }
};

using descriptor_state = detail::reactor::descriptor_state;

static_assert(std::is_base_of<detail::operation, descriptor_state>::value, "a descriptor state is an operation");
struct operation_internals : detail::operation {
    static std::uint32_t reported_events(descriptor_state* state) {
        auto member = &operation_internals::task_result_;
        return ((const detail::operation*)state)->*member;
    }
};

template <class Tag, typename Tag::type Member>
struct private_member {
    friend typename Tag::type member_of(Tag) { return Member; }
};
struct registered_events_tag {
    using type = std::uint32_t descriptor_state::*;
    friend type member_of(registered_events_tag);
};
template struct private_member<registered_events_tag, &descriptor_state::registered_events_>;

struct probe_op : detail::reactor_op {
    probe_op() : reactor_op(boost::system::error_code(), &probe_op::perform, &probe_op::complete) {}

    static status perform(reactor_op* base) {
        auto* o = static_cast<probe_op*>(base);
        o->bytes_transferred_ = 1;
        o->ec_ = boost::asio::error::eof;
        o->ec_.assign(0, boost::asio::error::get_system_category());
        return o->bytes_transferred_ ? done_and_exhausted : o->ec_ ? done : not_done;
    }

    static void complete(void*, detail::operation*, const boost::system::error_code&, std::size_t) {}
};

void start(tcp::socket& socket, probe_op& o) {
    detail::reactor& reactor = boost::asio::use_service<detail::reactor>(
        boost::asio::query(socket.get_executor(), boost::asio::execution::context));
    detail::reactor::per_descriptor_data& registration = socket_internals::registration(socket);
    std::uint32_t& events = registration->*member_of(registered_events_tag());
    events |= EPOLLRDHUP;
    const bool try_first = (operation_internals::reported_events(registration) & EPOLLHUP) != 0;
    reactor.start_op(detail::reactor::read_op, socket.native_handle(), registration, &o,
                     /*is_continuation=*/false, try_first);
}
