#include "scale/receive_buffer.hpp"

namespace {

void cut(std::u32string& buffer, std::size_t fresh, bool at_end, const algorithm* a, const publish_fn& publish,
         const frame_fn* on_frame) {
    const algorithm& row = a ? *a : unnamed_algorithm();
    row.frames->cut(buffer, fresh, at_end,
                    frame_sink{row.parse, row.read_frame, row.max_frame, row.min_length, publish, on_frame});
}

}  // namespace

void take_decoded(std::u32string& buffer, std::size_t old_size, const algorithm* a, const publish_fn& publish,
                  const frame_fn* on_frame) {
    cut(buffer, old_size, false, a, publish, on_frame);
}

void take_silence(std::u32string& buffer, const algorithm* a, const publish_fn& publish, const frame_fn* on_frame) {
    cut(buffer, buffer.size(), true, a, publish, on_frame);
}

void take_text(std::u32string& buffer, std::u32string_view text, const std::string& algorithm_name,
               const nlohmann::json&, const publish_fn& publish, const frame_fn* on_frame) {
    const std::size_t old_size = buffer.size();
    buffer.append(text);
    take_decoded(buffer, old_size, find_algorithm(algorithm_name), publish, on_frame);
}

void take_text(std::u32string& buffer, std::u32string_view text, const std::string& algorithm_name,
               const nlohmann::json& config, const std::function<void(std::uint64_t)>& publish) {
    take_text(buffer, text, algorithm_name, config, [&](std::uint64_t w, std::u32string_view) { publish(w); });
}

void take_idle(std::u32string& buffer, const std::string& algorithm_name, const nlohmann::json&,
               const publish_fn& publish, const frame_fn* on_frame) {
    take_silence(buffer, find_algorithm(algorithm_name), publish, on_frame);
}

void take_idle(std::u32string& buffer, const std::string& algorithm_name, const nlohmann::json& config,
               const std::function<void(std::uint64_t)>& publish) {
    take_idle(buffer, algorithm_name, config, [&](std::uint64_t w, std::u32string_view) { publish(w); });
}
