#include "platform/hello.h"

namespace scribolant::platform {

std::string hello_credential_name(std::string_view email)
{
    std::string name(hello_credential_prefix);
    name.append(email);
    return name;
}

namespace {

// No key-credential facility exists here: availability is a plain "no", and
// every other call refuses with the same sentence, so no flow can get as far
// as a prompt or a sign-in.
class UnavailableHello final : public HelloBackend {
public:
    Result<bool, std::string> check_availability() override { return false; }

    Status<std::string> request_verification(std::string_view, std::string_view,
                                             std::optional<WindowHandle>) override
    {
        return Err(std::string(hello_not_available_text));
    }

    Status<std::string> create_credential(std::string_view, std::optional<WindowHandle>) override
    {
        return Err(std::string(hello_not_available_text));
    }

    Result<bool, std::string> credential_exists(std::string_view) override
    {
        return Err(std::string(hello_not_available_text));
    }

    Status<std::string> delete_credential(std::string_view) override
    {
        return Err(std::string(hello_not_available_text));
    }
};

} // namespace

HelloBackend& system_hello()
{
    static UnavailableHello backend;
    return backend;
}

} // namespace scribolant::platform
