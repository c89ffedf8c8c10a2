#pragma once
// The backup subsystem's two managed states: the open export and the import
// in progress, each idle at start-up.

#include <memory>
#include <mutex>

namespace scribolant::backup {

struct BackupSession;  // archive writer and its temporary file
struct BackupImport;   // the import in progress

struct BackupState {
    std::mutex mutex;
    std::unique_ptr<BackupSession> session;  // none: idle
    // A finish is still saving the archive; a new start would truncate it.
    bool finishing = false;
    BackupState();
    ~BackupState();
};

struct BackupImportState {
    std::mutex mutex;
    std::shared_ptr<BackupImport> import;  // none: idle
};

} // namespace scribolant::backup
