// Seals and opens a text with the data-protection key, for the tests that
// run it inside and outside a session with a keyring.
//   platform_key_helper seal <file>   writes the sealed text to <file>
//   platform_key_helper open <file>   prints the text sealed in <file>
//   platform_key_helper check         the start-up check of the key's place

#include "platform/protected_store.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

using namespace scribolant::platform;

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "check") {
        auto reachable = data_protection_key_reachable();
        if (!reachable) {
            std::fprintf(stderr, "%s\n", reachable.error().c_str());
            return 1;
        }
        return 0;
    }
    if (argc < 3)
        return 2;
    if (command == "seal") {
        auto blob = dpapi_protect("geheime notulen", "key-helper-v1");
        if (!blob)
            return 1;
        std::ofstream(argv[2], std::ios::binary) << *blob;
        return 0;
    }
    if (command == "open") {
        std::ifstream in(argv[2], std::ios::binary);
        std::string blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto plain = dpapi_unprotect(blob, "key-helper-v1");
        if (!plain)
            return 1;
        std::printf("%s\n", plain->c_str());
        return 0;
    }
    return 2;
}
