#pragma once

// Makes what a peer sent safe to log: control bytes, backslash and bytes above
// 0x7E become \xNN, so that no peer can start a line of its own or hide in one.

#include <string>
#include <string_view>

std::string EscapeForLog(std::string_view text);
