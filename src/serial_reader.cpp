#include "serial_reader.hpp"

#include "app.hpp"

// Stub until the reader lands: it already loads its own configuration copy.
void serial_reader() {
    try {
        nlohmann::json config = load_config();
        (void)config;
    } catch (const std::exception&) {
    }
}
