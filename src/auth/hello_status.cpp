#include "auth/hello_status.h"

#include <cstdio>

namespace scribolant::auth {

namespace {

std::string consent_name(std::int64_t value)
{
    return "UserConsentVerificationResult(" + std::to_string(value) + ")";
}

std::string status_name(std::int64_t value) { return "KeyCredentialStatus(" + std::to_string(value) + ")"; }

bool is_trailing_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

} // namespace

Status<std::string> consent_result_outcome(std::int64_t value)
{
    switch (value) {
    case 0:
        return Ok{};
    case 1:
        return Err_text("Windows Hello apparaat niet gevonden");
    case 2:
        return Err_text("Windows Hello niet ingesteld voor deze gebruiker");
    case 3:
        return Err_text("Windows Hello uitgeschakeld door beleid");
    case 6:
        return Err_text("Authenticatie geannuleerd door gebruiker");
    default:
        return Err("Windows Hello verificatie mislukt: " + consent_name(value));
    }
}

Status<std::string> create_status_outcome(std::int64_t value)
{
    switch (value) {
    case 0:
        return Ok{};
    case 3:
        return Err_text("Windows Hello setup geannuleerd");
    default:
        return Err("Windows Hello setup mislukt: " + status_name(value));
    }
}

Result<bool, std::string> exists_status_outcome(std::int64_t value)
{
    switch (value) {
    case 0:
        return true;
    case 2:
        return false;
    case 3:
        return Err_text("Authenticatie geannuleerd door gebruiker");
    default:
        return Err("Windows Hello credential check mislukt: " + status_name(value));
    }
}

std::string platform_error_text(std::uint32_t code, std::string_view description)
{
    while (!description.empty() && is_trailing_space(description.back()))
        description.remove_suffix(1);

    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(code));
    std::string text = "Error { code: HRESULT(0x";
    text += hex;
    text += "), message: \"";
    for (char c : description) {
        switch (c) {
        case '"':
            text += "\\\"";
            break;
        case '\\':
            text += "\\\\";
            break;
        case '\n':
            text += "\\n";
            break;
        case '\r':
            text += "\\r";
            break;
        case '\t':
            text += "\\t";
            break;
        default:
            text += c;
        }
    }
    text += "\" }";
    return text;
}

} // namespace scribolant::auth
