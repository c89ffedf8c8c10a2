#pragma once
// The application's version, wherever a record, log or page needs it.
namespace scribolant {
inline constexpr const char* app_version = "1.0.0";
}
