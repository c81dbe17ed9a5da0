/*
 * Writes compact JSON, replacing invalid UTF-8 instead of throwing.
 */
#include "kivoro/core/base/json_writer.hpp"

namespace kivoro::core {

std::string json_text(const JsonRecord& value) {
    return value.dump(-1, ' ', false, JsonRecord::error_handler_t::replace);
}

}  // namespace kivoro::core
