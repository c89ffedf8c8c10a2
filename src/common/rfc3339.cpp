/*
 * Turns system_clock time points into RFC 3339 text and reads such text back. Writing splits the
 * time into whole seconds and a remainder that picks the fraction's width. Reading checks the
 * fixed-position date and clock fields first, then moves one cursor through the optional fraction
 * and the offset, and it must land exactly on the end of the text. Malformed input gives nullopt,
 * and no state is kept between calls.
 */
#include "common/rfc3339.h"

#include <date/date.h>
#include <fmt/format.h>

#include <sstream>

namespace scribolant {

std::string rfc3339_utc(std::chrono::system_clock::time_point when)
{
    using namespace std::chrono;
    // Rounding down rather than toward zero keeps the remainder non-negative before 1970: half a
    // second before the epoch becomes second -1 plus 500,000,000 ns, written as 23:59:59.500.
    const auto seconds = floor<std::chrono::seconds>(when);
    const auto nanos = duration_cast<nanoseconds>(when - seconds).count();
    std::string text = date::format("%Y-%m-%dT%H:%M:%S", seconds);
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0)
            text += fmt::format(".{:03}", nanos / 1'000'000);
        else if (nanos % 1'000 == 0)
            text += fmt::format(".{:06}", nanos / 1'000);
        else
            text += fmt::format(".{:09}", nanos);
    }
    return text + "+00:00";
}

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text)
{
    // date-time: YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM), 'T'/'t' and 'Z'/'z' either case.
    const auto digits = [&](std::size_t at, std::size_t count) {
        // Signs and spaces also give -1, so a field is accepted only when all its characters are
        // digits.
        if (at + count > text.size())
            return -1;
        int value = 0;
        for (std::size_t i = at; i < at + count; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return -1;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    // The length check comes first because the separators are read by index; 20 characters is the
    // shortest form, ending in Z.
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
        text[13] != ':' || text[16] != ':')
        return std::nullopt;
    const int year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
    const int hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
    if (year < 0 || month < 0 || day < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
        second > 60)
        return std::nullopt;
    const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                   date::day{static_cast<unsigned>(day)}};
    if (!ymd.ok())
        return std::nullopt;
    std::size_t pos = 19;
    std::chrono::nanoseconds fraction{0};
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        const std::size_t start = pos;
        std::int64_t value = 0;
        int scale = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // Digits after the ninth are consumed but dropped, so a longer fraction is cut to
            // nanoseconds and value stays below 1,000,000,000.
            if (scale < 9) {
                value = value * 10 + (text[pos] - '0');
                ++scale;
            }
            ++pos;
        }
        if (pos == start)
            return std::nullopt;
        // Scales the digits up to nanoseconds: ".5" leaves value 5 and scale 1, and eight
        // multiplications give 500,000,000.
        for (; scale < 9; ++scale)
            value *= 10;
        fraction = std::chrono::nanoseconds(value);
    }
    std::chrono::minutes offset{0};
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else if (pos + 6 == text.size() && (text[pos] == '+' || text[pos] == '-') && text[pos + 3] == ':') {
        const int oh = digits(pos + 1, 2), om = digits(pos + 4, 2);
        if (oh < 0 || om < 0 || oh > 23 || om > 59)
            return std::nullopt;
        offset = std::chrono::minutes(oh * 60 + om) * (text[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != text.size())
        return std::nullopt;
    // Second 60 passes the check above and simply carries over here, so 23:59:60 becomes 00:00:00
    // of the next day.
    const auto local = date::sys_days{ymd} + std::chrono::hours(hour) + std::chrono::minutes(minute) +
                       std::chrono::seconds(second) + fraction;
    // Local time is ahead of UTC for a positive offset, hence the subtraction: 09:30+02:00 is
    // 07:30 UTC.
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(local - offset);
}

} // namespace scribolant
