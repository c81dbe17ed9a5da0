// The settings reader on arbitrary text: it must end with a record or a fault
// description, never crash; what it accepts must write out to a text that
// reads back to the same text again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <spdlog/spdlog.h>

#include "kivoro/app/store/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kivoro::app;
    static const bool quiet = [] {
        spdlog::set_level(spdlog::level::off);
        return true;
    }();
    (void)quiet;
    // No key folder: nothing touches the disk; kept sessions are dropped on writing.
    static const kivoro::dataprotect::Vault vault(std::nullopt);
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto first = settings_from_text(text, vault);
    if (!first.ok()) {
        if (first.error().message.empty()) std::abort();
        return 0;
    }
    const std::string once = settings_to_text(first.value(), vault);
    auto again = settings_from_text(once, vault);
    if (!again.ok() || settings_to_text(again.value(), vault) != once) std::abort();
    return 0;
}
