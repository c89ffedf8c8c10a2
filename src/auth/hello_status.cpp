/*
 * Turns the numeric answers of the platform's unlock prompt and key credentials into success, a
 * yes or no, or a Dutch sentence for the page. Numbers with a sentence of their own are matched
 * directly; the others fall to a default branch, which adds a detail text and sends the raw number
 * to the log instead of to the user. A failed platform call takes another way: its code and
 * description are formatted into one text.
 */
#include "auth/hello_status.h"

#include "common/diag.h"

#include <cstdio>

namespace scribolant::auth {

namespace {

// After the fixed sentence the user reads what happened and what to do; the
// platform's name of the answer goes to the log.
std::string consent_detail(std::int64_t value)
{
    diag::err("[Auth] Windows Hello answered UserConsentVerificationResult(" + std::to_string(value) + ")");
    if (value == 4)
        return "het apparaat is bezet. Wacht even en probeer het opnieuw, of log in met uw wachtwoord.";
    if (value == 5)
        return "te veel mislukte pogingen. Log in met uw wachtwoord.";
    return "uw identiteit kon niet worden bevestigd. Probeer het opnieuw of log in met uw wachtwoord.";
}

std::string status_detail(std::int64_t value)
{
    diag::err("[Auth] Windows Hello answered KeyCredentialStatus(" + std::to_string(value) + ")");
    return "het apparaat gaf een onverwacht antwoord. Probeer het opnieuw of log in met uw wachtwoord.";
}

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
    // Reached by 4, 5 and every number not listed above: 4 reads as a busy device, 5 as too many
    // attempts, and 9, for example, gets the general text.
    default:
        return Err("Windows Hello verificatie mislukt: " + consent_detail(value));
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
        return Err("Windows Hello setup mislukt: " + status_detail(value));
    }
}

Result<bool, std::string> exists_status_outcome(std::int64_t value)
{
    switch (value) {
    case 0:
        return true;
    // An absent credential is an answer and not an error, so a caller can tell it from a check
    // that failed.
    case 2:
        return false;
    case 3:
        return Err_text("Authenticatie geannuleerd door gebruiker");
    default:
        return Err("Windows Hello credential check mislukt: " + status_detail(value));
    }
}

std::string platform_error_text(std::uint32_t code, std::string_view description)
{
    // Trimmed before the escaping below; otherwise a line break at the end would show up in the
    // text as a written-out \r\n.
    while (!description.empty() && is_trailing_space(description.back()))
        description.remove_suffix(1);

    // Eight hexadecimal digits and the terminating zero. The code has 32 bits, so it always fits:
    // 5 becomes 00000005.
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
