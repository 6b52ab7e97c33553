// The server's own forms of a request and an answer (Beast's messages), the
// block a request's header fields live in, and rendering an answer to
// bytes.  For the server's units only; handlers see http::request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "serve/http_application.hpp"

namespace http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// A request's header fields, each one allocation, live in a block of the
// session's own that is reused for every request, so a keep-alive request
// costs no heap allocation; what does not fit comes from the heap.  The
// block is free again once the request's fields are gone.
class field_arena {
public:
    void* allocate(std::size_t n, std::size_t align) {
        const std::size_t at = (used_ + align - 1) / align * align;
        if (n <= sizeof block_ && at <= sizeof block_ - n) {
            used_ = at + n;
            ++live_;
            return block_ + at;
        }
        return ::operator new(n);
    }
    void deallocate(void* p) noexcept {
        const auto a = reinterpret_cast<std::uintptr_t>(p);
        const auto b = reinterpret_cast<std::uintptr_t>(block_);
        if (a >= b && a < b + sizeof block_) {
            if (--live_ == 0) used_ = 0;
        } else {
            ::operator delete(p);
        }
    }

private:
    // Holds the few fields of a polling client's request (curl's, wrk's, a
    // point-of-sale library's); a browser's longer ones spill to the heap.
    alignas(std::max_align_t) unsigned char block_[1024];
    std::size_t used_ = 0;
    std::size_t live_ = 0;
};

template <class T>
struct arena_allocator {
    using value_type = T;
    field_arena* arena;

    explicit arena_allocator(field_arena& a) noexcept : arena(&a) {}
    template <class U>
    arena_allocator(const arena_allocator<U>& other) noexcept : arena(other.arena) {}
    T* allocate(std::size_t n) { return static_cast<T*>(arena->allocate(n * sizeof(T), alignof(T))); }
    void deallocate(T* p, std::size_t) noexcept { arena->deallocate(p); }
    template <class U>
    bool operator==(const arena_allocator<U>& other) const noexcept {
        return arena == other.arena;
    }
    template <class U>
    bool operator!=(const arena_allocator<U>& other) const noexcept {
        return arena != other.arena;
    }
};

using request_fields = bhttp::basic_fields<arena_allocator<char>>;
using request_parser = bhttp::request_parser<bhttp::string_body, arena_allocator<char>>;
using request_message = bhttp::request<bhttp::string_body, request_fields>;
using answer_message = bhttp::response<bhttp::string_body>;

// The bytes of a whole answer as Beast would write them.
void render(answer_message& msg, std::string& out);

inline bool iequals(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

}  // namespace http
