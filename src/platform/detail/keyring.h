#pragma once
// The user's Secret Service (GNOME Keyring, KWallet) through libsecret, for
// the data-protection key: one item per data folder, labelled for this
// application. Private to the platform layer.

#include "common/result.h"

#include <optional>
#include <string>
#include <string_view>

namespace scribolant::platform::detail {

// The secret kept for `folder`, nothing when the keyring holds none; an
// error when no Secret Service can be reached (no session bus, no daemon, a
// keyring that stays locked).
Result<std::optional<std::string>, std::string> keyring_lookup(std::string_view folder);
Status<std::string> keyring_store(std::string_view folder, std::string_view secret);

} // namespace scribolant::platform::detail
