/*
 * Puts an export's PCM on disk and lets go of it again. A session sends blocks through an
 * 8192-byte buffered writer into a part file, and a guard deletes that file when the session goes
 * without being disarmed. File errors are sorted into two kinds, each with its own Dutch sentence.
 * Clearing the slot hands the session to the caller, so the flush, close and delete can happen
 * after the mutex is released.
 */
#include "wav_export/wav_export_state.h"

#include <cerrno>

namespace scribolant::wav_export {

namespace {

class DiskPartFile final : public PartFile {
public:
    explicit DiskPartFile(platform::File file) : m_file(std::move(file)) {}
    Status<std::error_code> write(std::string_view bytes) override { return m_file.write_all(bytes); }
    Status<std::error_code> rewind() override
    {
        TRY(m_file.seek(0));
        return Ok{};
    }
    Status<std::error_code> sync() override { return m_file.sync(); }
    Status<std::error_code> close() override { return m_file.close(); }

private:
    platform::File m_file;
};

} // namespace

std::string wav_export_error_message(WavExportError error)
{
    switch (error) {
    case WavExportError::WriteFailed:
        return "Het audiobestand kon niet worden weggeschreven. Controleer of u naar de gekozen locatie mag schrijven "
               "en probeer het opnieuw.";
    case WavExportError::DiskFull:
        return "Er is te weinig vrije schijfruimte op de gekozen locatie om de audio op te slaan.";
    case WavExportError::TooLong:
        return "Deze opname is te lang om als WAV-bestand te exporteren.";
    case WavExportError::IncompleteData:
        return "De audiogegevens zijn onvolledig aangeleverd. Probeer de export opnieuw.";
    case WavExportError::NoActiveExport:
        return "Er is geen actieve audio-export. Start de export opnieuw.";
    case WavExportError::AlreadyExporting:
        return "Er wordt al audio geëxporteerd. Wacht tot die klaar is of annuleer deze eerst.";
    case WavExportError::NoData:
    case WavExportError::BadSampleRate:
        return "De audio van deze opname kon niet worden geëxporteerd. Probeer het opnieuw.";
    case WavExportError::OutOfSync:
        return "De audio-export raakte uit de pas en is afgebroken. Probeer het opnieuw.";
    }
    return "De audio van deze opname kon niet worden geëxporteerd. Probeer het opnieuw.";
}

WavExportError classify_io_error(const std::error_code& error)
{
    // A spent disk quota has no name in std::errc, so its raw errno value is compared; without it
    // a full quota would be reported as a write failure.
    if (error == std::errc::no_space_on_device || error.value() == EDQUOT)
        return WavExportError::DiskFull;
    return WavExportError::WriteFailed;
}

Result<std::unique_ptr<PartFile>, std::error_code> create_part_file_on_disk(const std::filesystem::path& path)
{
    auto file = TRY(platform::File::create_new(path));
    return std::unique_ptr<PartFile>(std::make_unique<DiskPartFile>(std::move(file)));
}

// The members are built in declaration order: the guard reads the part_path member, since `part`
// has been moved from by then. The writer's callback holds `this`, so a session has to stay at one
// address.
WavExportSession::WavExportSession(std::unique_ptr<PartFile> file, std::filesystem::path part,
                                   std::filesystem::path final)
    : part_path(std::move(part)),
      final_path(std::move(final)),
      m_guard(part_path),
      m_file(std::move(file)),
      m_writer([this](std::string_view bytes) { return m_file->write(bytes); }, write_buffer_bytes)
{
}

// Flush comes before close, because the buffered bytes still go through m_file; the guard outlives
// both.
WavExportSession::~WavExportSession()
{
    (void)m_writer.flush();
    (void)m_file->close();
}

std::unique_ptr<WavExportSession> WavExportSlot::clear()
{
    state = State::Idle;
    export_id = 0;
    finishing_part.clear();
    // Moving out of the member leaves it null, and a slot without a session hands back null.
    return std::move(session);
}

} // namespace scribolant::wav_export
