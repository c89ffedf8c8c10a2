#pragma once
// The speech-to-text child's clock form, "HH:MM:SS,mmm", for generated
// benchmark documents.

#include <cstdint>
#include <cstdio>
#include <string>

inline std::string clock_text(std::uint64_t ms)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%02llu:%02llu:%02llu,%03llu", static_cast<unsigned long long>(ms / 3600000),
                  static_cast<unsigned long long>(ms / 60000 % 60), static_cast<unsigned long long>(ms / 1000 % 60),
                  static_cast<unsigned long long>(ms % 1000));
    return buffer;
}
