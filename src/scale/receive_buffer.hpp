// The receive buffer: decoded text waits here until it frames, then goes to
// the configured parser.  Framing follows the algorithm's row of the table,
// whose framer cuts the buffer: STX...ETX frames are cut out one by one and
// handed to the parser (text outside frames is dropped); a whole-buffer
// parser (ALG4) gets the whole buffer, which a weight empties; the
// protocols' frames are cut as each protocol lays them out.  The buffer
// stays bounded without changing any weight a scale could produce.  A read
// boundary may fall inside a number, so a whole-buffer parser takes no
// weight from a buffer that ends in a digit: the next read, or the silence
// after it, decides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "scale/algorithms.hpp"
#include "scale/framing.hpp"

// Publishes every weight that the buffer yields now that text from old_size
// on is new.  a: the row of the configured algorithm (nullptr for a name
// the table lacks: frames are cut and dropped).
void take_decoded(std::u32string& buffer, std::size_t old_size, const algorithm* a, const publish_fn& publish,
                  const frame_fn* on_frame = nullptr);

// A read returned nothing: the line fell silent, so a number at the end of
// the buffer is complete, and a whole-buffer parser takes its weight now;
// a Toledo frame waiting for a checksum has none.
void take_silence(std::u32string& buffer, const algorithm* a, const publish_fn& publish,
                  const frame_fn* on_frame = nullptr);

// The same for callers that hold text and a configuration: framing and
// parsing by the row of the algorithm's name (config names the same one).
void take_text(std::u32string& buffer, std::u32string_view text, const std::string& algorithm_name,
               const nlohmann::json& config, const publish_fn& publish, const frame_fn* on_frame = nullptr);
void take_text(std::u32string& buffer, std::u32string_view text, const std::string& algorithm_name,
               const nlohmann::json& config, const std::function<void(std::uint64_t)>& publish);
void take_idle(std::u32string& buffer, const std::string& algorithm_name, const nlohmann::json& config,
               const publish_fn& publish, const frame_fn* on_frame = nullptr);
void take_idle(std::u32string& buffer, const std::string& algorithm_name, const nlohmann::json& config,
               const std::function<void(std::uint64_t)>& publish);
