// Command-file decoding: any bytes give a command or none, never a crash; a
// decoded command encodes to a file that decodes to the same command.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kivoro/core/handoff/handoff.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kivoro::core;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto command = decode_handoff_command(bytes);
    if (!command) return 0;
    auto again = decode_handoff_command(encode_handoff_command(*command));
    if (!again || again->kind != command->kind || again->path != command->path) std::abort();
    if (command->kind == HandoffCommand::Kind::Bake && command->path.empty()) std::abort();
    return 0;
}
