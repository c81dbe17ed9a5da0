// The process environment as UTF-8 text: on Windows the wide environment
// (the narrow one is in the ANSI code page), elsewhere the bytes as they are.
// Any thread, while nothing changes the environment. Nothing fails (unset is
// none).
#pragma once

#include <optional>
#include <string>

namespace kivoro::env {

// The variable's value when it is set and is Unicode text (valid UTF-8,
// or UTF-16 without unpaired surrogates on Windows); none otherwise. An
// empty value is a value.
std::optional<std::string> environment_text(const char* name);

}  // namespace kivoro::env
