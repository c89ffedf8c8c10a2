/*
 * Builds the command name in one left-to-right pass over the path, giving up at the first byte
 * that does not fit.
 */
#include "shell/command_path.h"

#include "common/hex.h"

namespace scribolant::shell {

std::optional<std::string> command_name(std::string_view path)
{
    if (!path.starts_with("/"))
        return std::nullopt;
    path.remove_prefix(1);
    std::string name;
    for (std::size_t i = 0; i < path.size(); ++i) {
        char c = path[i];
        // Looks at the byte as sent, before decoding: an escaped "%2F" passes and puts a slash in
        // the name.
        if (c == '/' || c == '?' || c == '#')
            return std::nullopt;
        if (c == '%') {
            if (i + 2 >= path.size())
                return std::nullopt;
            int high = hex_digit_value(path[i + 1]);
            int low = hex_digit_value(path[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            // "%7C" gives 7 * 16 + 12 = 124, a "|".
            name.push_back(static_cast<char>(high * 16 + low));
            i += 2;
            continue;
        }
        name.push_back(c);
    }
    // Runs on the decoded name, so "%00" is refused like a raw NUL.
    if (name.empty() || name.find('\0') != std::string::npos)
        return std::nullopt;
    return name;
}

} // namespace scribolant::shell
