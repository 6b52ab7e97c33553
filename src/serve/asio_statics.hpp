// Asio's statics that say which loop a thread runs and which services a
// loop has: the call stacks, the thread's context and the services' ids.
// The HTTPS module declares them here and defines none, so it can only use
// the executable's (asio_statics.cpp, built into every program that loads
// the module); a copy of its own would split a loop's state in two.
#pragma once

#include <chrono>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace asio_statics {
namespace detail = boost::asio::detail;
using thread_stack = detail::call_stack<detail::thread_context, detail::thread_info_base>;
using strand_stack = detail::call_stack<detail::strand_service::strand_impl, unsigned char>;
using strand_executor_stack = detail::call_stack<detail::strand_executor_service::strand_impl, unsigned char>;
using steady_timers = detail::deadline_timer_service<
    detail::chrono_time_traits<std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>>>;
using ptime_timers = detail::deadline_timer_service<boost::asio::time_traits<boost::posix_time::ptime>>;
template <class Service>
using service_id = detail::service_id<Service>;
}  // namespace asio_statics

// X(type, name) for each: one list for the declarations and the definitions.
#define WEIGHTD_ASIO_STATICS(X)                                                                                   \
    X(asio_statics::detail::tss_ptr<asio_statics::thread_stack::context>, asio_statics::thread_stack::top_)       \
    X(asio_statics::detail::tss_ptr<asio_statics::strand_stack::context>, asio_statics::strand_stack::top_)       \
    X(asio_statics::detail::tss_ptr<asio_statics::strand_executor_stack::context>,                                \
      asio_statics::strand_executor_stack::top_)                                                                  \
    X(asio_statics::thread_stack::context*,                                                                       \
      asio_statics::detail::keyword_tss_ptr<asio_statics::thread_stack::context>::value_)                         \
    X(boost::asio::detail::service_id<asio_statics::detail::strand_service>,                                      \
      boost::asio::detail::service_base<asio_statics::detail::strand_service>::id)                                \
    X(asio_statics::service_id<asio_statics::detail::scheduler>,                                                  \
      asio_statics::detail::execution_context_service_base<asio_statics::detail::scheduler>::id)                  \
    X(asio_statics::service_id<asio_statics::detail::reactor>,                                                    \
      asio_statics::detail::execution_context_service_base<asio_statics::detail::reactor>::id)                    \
    X(asio_statics::service_id<asio_statics::detail::reactive_socket_service<boost::asio::ip::tcp>>,              \
      asio_statics::detail::execution_context_service_base<                                                       \
          asio_statics::detail::reactive_socket_service<boost::asio::ip::tcp>>::id)                               \
    X(asio_statics::service_id<asio_statics::steady_timers>,                                                      \
      asio_statics::detail::execution_context_service_base<asio_statics::steady_timers>::id)                      \
    X(asio_statics::service_id<asio_statics::ptime_timers>,                                                       \
      asio_statics::detail::execution_context_service_base<asio_statics::ptime_timers>::id)

#define WEIGHTD_ASIO_STATIC_DECLARED(type, name) extern template type name;
WEIGHTD_ASIO_STATICS(WEIGHTD_ASIO_STATIC_DECLARED)
#undef WEIGHTD_ASIO_STATIC_DECLARED
