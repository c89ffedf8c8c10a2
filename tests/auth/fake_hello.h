#pragma once
// A scripted stand-in for the platform's unlock facility, built into the
// auth tests only. It keeps enrolled credentials by name and answers with
// the raw status numbers a platform would give, mapped through the same
// tables a real backend uses; every prompt and creation is recorded.

#include "auth/hello_status.h"
#include "platform/hello.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace scribolant::auth::test {

class FakeHello final : public platform::HelloBackend {
public:
    struct Prompt {
        std::string email;
        std::string text;
        bool had_window;
    };

    // ---- script ----
    Result<bool, std::string> availability = true;
    // UserConsentVerificationResult of the next prompts, or a call failure.
    std::int64_t consent_result = 0;
    std::optional<std::string> consent_call_error;
    // KeyCredentialStatus of creations; 0 enrols.
    std::int64_t create_status = 0;
    // KeyCredentialStatus of existence checks; unset: 0 or 2 by enrolment.
    std::optional<std::int64_t> open_status;
    std::optional<std::string> open_call_error;
    std::optional<std::string> delete_call_error;

    // ---- what happened ----
    std::set<std::string> credentials;  // full credential names
    std::vector<Prompt> prompts;
    std::vector<std::string> created;  // addresses passed to creation
    std::vector<std::string> checked;  // addresses passed to existence checks
    std::vector<std::string> deleted;

    void enrol(const std::string& email) { credentials.insert(platform::hello_credential_name(email)); }
    bool enrolled(const std::string& email) const
    {
        return credentials.count(platform::hello_credential_name(email)) != 0;
    }

    Result<bool, std::string> check_availability() override { return availability; }

    Status<std::string> request_verification(std::string_view email, std::string_view prompt,
                                             std::optional<platform::WindowHandle> window) override
    {
        // Presence counts only for an enrolled credential.
        if (!enrolled(std::string(email)))
            return consent_result_outcome(2);
        prompts.push_back(Prompt{std::string(email), std::string(prompt), window.has_value()});
        if (consent_call_error)
            return Err(*consent_call_error);
        return consent_result_outcome(consent_result);
    }

    Status<std::string> create_credential(std::string_view email, std::optional<platform::WindowHandle>) override
    {
        created.emplace_back(email);
        TRY(create_status_outcome(create_status));
        enrol(std::string(email));
        return Ok{};
    }

    Result<bool, std::string> credential_exists(std::string_view email) override
    {
        checked.emplace_back(email);
        if (open_call_error)
            return Err(*open_call_error);
        if (open_status)
            return exists_status_outcome(*open_status);
        return exists_status_outcome(enrolled(std::string(email)) ? 0 : 2);
    }

    Status<std::string> delete_credential(std::string_view email) override
    {
        if (delete_call_error)
            return Err(*delete_call_error);
        deleted.emplace_back(email);
        credentials.erase(platform::hello_credential_name(email));
        return Ok{};
    }
};

} // namespace scribolant::auth::test
